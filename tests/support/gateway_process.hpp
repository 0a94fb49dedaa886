#pragma once
// The body of a test program that runs the whole gateway, as the shipped program composes it, in a process of
// its own until SIGINT or SIGTERM ends it.
#include <cstdlib>
#include <utility>

#include "composition/composition.hpp"
#include "composition/gateway_start.hpp"
#include "gateway/gateway.hpp"

namespace zv::testing {

inline int run_composed_gateway(context::GatewayConfig config, composition::CompositionOptions options) {
  composition::compose_gateway(config, std::move(options));
  gateway::Runtime runtime(2);
  auto started = composition::start_gateway(runtime, std::move(config));
  if (!started) return EXIT_FAILURE;
  runtime.run();
  return EXIT_SUCCESS;
}

}  // namespace zv::testing
