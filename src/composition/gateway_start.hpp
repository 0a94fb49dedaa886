#pragma once
// The gateway start: binds the listen address, builds the one application context with every service (the
// defaults filling what the configuration leaves empty), starts the background tasks, builds the router and starts
// serving.

#include <atomic>
#include <memory>
#include <string>

#include "context/gateway_config.hpp"
#include "gateway/runtime.hpp"
#include "util/result.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::composition {

struct StartedGateway {
  std::shared_ptr<std::atomic<bool>> paused;  // the same flag as ctx->gateway_paused
  std::shared_ptr<context::AppCtx> ctx;
  std::string address;  // as bound, "ip:port"
};

// Binds first (on failure prints "Zorvane gateway: failed to bind {}: {}" and returns the OS error text),
// then builds the context, starts the background tasks and the server. Returns once serving has started.
Result<StartedGateway> start_gateway(gateway::Runtime& runtime, context::GatewayConfig config);

}  // namespace zv::composition
