// The zorvane executable: takes no arguments. On a desktop it opens the window and the tray around the gateway
// and exits from the tray's Quit; without a display it runs as the headless gateway until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "admission/alias_migration.hpp"
#include "admission/model_routes.hpp"
#include "admission/pressure_monitor.hpp"
#include "calibration/calibration_routes.hpp"
#include "compaction/local_compaction.hpp"
#include "dashboard/dashboard_routes.hpp"
#include "disk/disk_usage_routes.hpp"
#include "endpoints/endpoints.hpp"
#include "engine/llama/llama_engine.hpp"
#include "gateway/gateway.hpp"
#include "llama_provision/provisioning.hpp"
#include "platform/machine_startup.hpp"
#include "platform/system_resources_route.hpp"
#include "shell/startup.hpp"
#include "vision/vision_routes.hpp"
#ifdef ZV_DESKTOP_SHELL
#include "shell/gtk/gtk_shell.hpp"
#endif

namespace {

// Every area of the program wired into the gateway's configuration.
void wire_areas(zv::gateway::GatewayConfig* config) {
  config->route_registrars.push_back(zv::endpoints::client_endpoint_routes());
  auto compaction = zv::compaction::wire_local_compaction(*config);
  zv::engine::llama::LlamaEngineOptions llama_options;
  llama_options.neighbours = zv::compaction::priming_llama_neighbours(compaction);
  auto llama = zv::engine::llama::wire_llama_engine(*config, std::move(llama_options));
  compaction->set_llama_manager(llama);
  config->route_registrars.push_back(zv::vision::vision_routes(zv::vision::llama_vision_engines(llama)));
  config->route_registrars.push_back(zv::calibration::calibration_routes(llama));
  zv::llama_provision::wire_llama_provisioning(*config, llama);
  config->route_registrars.push_back(zv::platform::system_resources_routes());
  config->route_registrars.push_back(zv::admission::routing_routes());
  config->startup_tasks.push_back({"per-model settings re-key", zv::admission::start_per_model_settings_rekey});
  config->startup_tasks.push_back({"machine probe", zv::platform::start_machine_probe});
  config->startup_tasks.push_back({"memory-pressure and thermal monitor", zv::admission::start_memory_pressure_monitor});
  config->route_registrars.push_back(zv::disk::disk_usage_routes());
  config->route_registrars.push_back(zv::dashboard::dashboard_routes());  // last: its stand-ins fill the gaps
}

}  // namespace

int main() {
#ifdef ZV_DESKTOP_SHELL
  if (auto desktop = zv::shell::gtk::GtkShell::open()) {
    zv::gateway::Runtime runtime;
    runtime.start_background();
    zv::shell::AppOptions options;
    options.gateway_config = [](const std::filesystem::path& data_dir) {
      zv::gateway::GatewayConfig config;
      config.app_data_dir = data_dir;
      wire_areas(&config);
      return config;
    };
    zv::shell::end_process(zv::shell::run(*desktop, runtime, std::move(options)));
  }
#endif
  auto config = zv::gateway::GatewayConfig::defaults();
  if (!config) {
    std::fprintf(stderr, "Zorvane: %s\n", config.error().c_str());
    return EXIT_FAILURE;
  }
  wire_areas(&*config);
  zv::gateway::Runtime runtime;
  auto started = zv::gateway::start_gateway(runtime, std::move(config).value());
  if (!started) return EXIT_FAILURE;
  runtime.run();
  return EXIT_SUCCESS;
}
