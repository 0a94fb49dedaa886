// The zorvane executable: takes no arguments, starts the gateway with the fixed defaults and runs until
// SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>

#include "dashboard/dashboard_routes.hpp"
#include "endpoints/endpoints.hpp"
#include "gateway/gateway.hpp"

int main() {
  auto config = zv::gateway::GatewayConfig::defaults();
  if (!config) {
    std::fprintf(stderr, "Zorvane: %s\n", config.error().c_str());
    return EXIT_FAILURE;
  }
  config->route_registrars.push_back(zv::endpoints::client_endpoint_routes());
  config->route_registrars.push_back(zv::dashboard::dashboard_routes());  // last: its stand-ins fill the gaps
  zv::gateway::Runtime runtime;
  auto started = zv::gateway::start_gateway(runtime, std::move(config).value());
  if (!started) return EXIT_FAILURE;
  runtime.run();
  return EXIT_SUCCESS;
}
