#pragma once
// The patch and orphan alert lists and their dismiss routes. Reading the orphan list probes every listed port
// again first and clears the alerts whose port has come free.

#include <chrono>
#include <cstdint>
#include <memory>

#include "http/router.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::dashboard {

void register_alert_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx);

}  // namespace zv::dashboard
