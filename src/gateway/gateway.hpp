#pragma once
// The gateway's HTTP surface: the router with the gateway's own routes (key routes, page, logos) and every area's,
// behind the Host pin, and the server task that serves it.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "context/app_ctx.hpp"
#include "context/services.hpp"
#include "gateway/runtime.hpp"
#include "gateway/signals.hpp"
#include "http/http_server.hpp"
#include "http/router.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::gateway {

// The whole HTTP surface: the gateway's own routes, then every registrar's, behind the Host pin.
std::shared_ptr<http::Router> build_router(const std::shared_ptr<context::AppCtx>& ctx,
                                           const std::vector<context::RouteRegistrar>& registrars);

// The threads the server runs on beside the context's: the connections', and the one for large requests'
// handlers (Runtime).
struct ServedOn {
  std::vector<boost::asio::any_io_executor> connections;
  boost::asio::any_io_executor large_requests;
};

// Serves the router on the listener from the context's runtime; a server that ends is reported on stderr and in
// the Live Log. `write_stall_limit`: how long a client's connection may take no byte of a response.
void start_server_task(const std::shared_ptr<context::AppCtx>& ctx, http::Listener listener,
                       std::shared_ptr<http::Router> router, ServedOn served_on,
                       std::chrono::milliseconds write_stall_limit);

}  // namespace zv::gateway
