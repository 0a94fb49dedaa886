// The zorvane executable: takes no arguments, starts the gateway with the fixed defaults and runs until
// SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>

#include "composition/composition.hpp"
#include "gateway/gateway.hpp"

int main() {
  auto config = zv::gateway::GatewayConfig::defaults();
  if (!config) {
    std::fprintf(stderr, "Zorvane: %s\n", config.error().c_str());
    return EXIT_FAILURE;
  }
  zv::composition::compose_gateway(*config);
  zv::gateway::Runtime runtime;
  auto started = zv::gateway::start_gateway(runtime, std::move(config).value());
  if (!started) return EXIT_FAILURE;
  runtime.run();
  return EXIT_SUCCESS;
}
