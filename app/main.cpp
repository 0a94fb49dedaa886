// The zorvane executable: takes no arguments, starts the gateway with the fixed defaults and runs until
// SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>

#include "endpoints/endpoints.hpp"
#include "engine/llama/llama_engine.hpp"
#include "gateway/gateway.hpp"

int main() {
  auto config = zv::gateway::GatewayConfig::defaults();
  if (!config) {
    std::fprintf(stderr, "Zorvane: %s\n", config.error().c_str());
    return EXIT_FAILURE;
  }
  config->route_registrars.push_back(zv::endpoints::client_endpoint_routes());
  zv::engine::llama::wire_llama_engine(*config);
  zv::gateway::Runtime runtime;
  auto started = zv::gateway::start_gateway(runtime, std::move(config).value());
  if (!started) return EXIT_FAILURE;
  runtime.run();
  return EXIT_SUCCESS;
}
