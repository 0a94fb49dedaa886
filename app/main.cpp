// The zorvane executable: takes no arguments, starts the gateway with the fixed defaults and runs until
// SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>

#include "endpoints/endpoints.hpp"
#include "gateway/gateway.hpp"

int main() {
  auto config = zv::GatewayConfig::defaults();
  if (!config) {
    std::fprintf(stderr, "Zorvane: %s\n", config.error().c_str());
    return EXIT_FAILURE;
  }
  config->route_registrars.push_back(zv::client_endpoint_routes());
  zv::Runtime runtime;
  auto started = zv::start_gateway(runtime, std::move(config).value());
  if (!started) return EXIT_FAILURE;
  runtime.run();
  return EXIT_SUCCESS;
}
