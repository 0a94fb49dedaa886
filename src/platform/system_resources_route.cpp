#include "platform/system_resources_route.hpp"

#include "context/app_ctx.hpp"
#include "http/router.hpp"
#include "platform/machine_probe.hpp"
#include "platform/system_resources.hpp"

namespace zv::platform {

namespace asio = boost::asio;

context::RouteRegistrar system_resources_routes() {
  return [](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    // Open without the gateway key: it shows the machine's memory and chip, nothing a client sent.
    router.get("/api/system/resources", [ctx](http::Request&) -> asio::awaitable<http::Response> {
      const SystemResources resources = co_await system_resources(*ctx->services.machine);
      co_return http::Response::json(200, json::to_string(resources));
    });
  };
}

}  // namespace zv::platform
