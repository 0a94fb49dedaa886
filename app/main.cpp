// The zorvane executable: takes no arguments, starts the gateway with the fixed defaults and runs until
// SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>

#include "admission/pressure_monitor.hpp"
#include "dashboard/dashboard_routes.hpp"
#include "endpoints/endpoints.hpp"
#include "engine/llama/llama_engine.hpp"
#include "gateway/gateway.hpp"
#include "llama_provision/provisioning.hpp"
#include "platform/machine_startup.hpp"
#include "platform/system_resources_route.hpp"

int main() {
  auto config = zv::gateway::GatewayConfig::defaults();
  if (!config) {
    std::fprintf(stderr, "Zorvane: %s\n", config.error().c_str());
    return EXIT_FAILURE;
  }
  config->route_registrars.push_back(zv::endpoints::client_endpoint_routes());
  auto llama_manager = zv::engine::llama::wire_llama_engine(*config);
  zv::llama_provision::wire_llama_provisioning(*config, llama_manager);
  config->route_registrars.push_back(zv::platform::system_resources_routes());
  config->startup_tasks.push_back({"machine probe", zv::platform::start_machine_probe});
  config->startup_tasks.push_back({"memory-pressure and thermal monitor", zv::admission::start_memory_pressure_monitor});
  config->route_registrars.push_back(zv::dashboard::dashboard_routes());  // last: its stand-ins fill the gaps
  zv::gateway::Runtime runtime;
  auto started = zv::gateway::start_gateway(runtime, std::move(config).value());
  if (!started) return EXIT_FAILURE;
  runtime.run();
  return EXIT_SUCCESS;
}
