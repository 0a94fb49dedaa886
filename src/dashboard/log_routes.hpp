#pragma once
// GET "/api/logs": the whole Live Log, newest first, behind the gateway key.

#include <memory>

#include "http/router.hpp"

namespace zv::gateway {
struct AppCtx;
}

namespace zv::dashboard {

http::Response logs_list(gateway::AppCtx& ctx, const http::Request& request);
void register_log_routes(http::Router& router, const std::shared_ptr<gateway::AppCtx>& ctx);

}  // namespace zv::dashboard
