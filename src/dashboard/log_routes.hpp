#pragma once
// GET "/api/logs": the whole Live Log, newest first, behind the gateway key.

#include <memory>

#include "http/router.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::dashboard {

http::Response logs_list(context::AppCtx& ctx, const http::Request& request);
void register_log_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx);

}  // namespace zv::dashboard
