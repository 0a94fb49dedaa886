// The zorvane executable: takes no arguments, starts the gateway with the fixed defaults and runs until
// SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>

#include "admission/alias_migration.hpp"
#include "admission/model_routes.hpp"
#include "admission/pressure_monitor.hpp"
#include "calibration/calibration_routes.hpp"
#include "compaction/local_compaction.hpp"
#include "dashboard/dashboard_routes.hpp"
#include "disk/disk_usage_routes.hpp"
#include "endpoints/endpoints.hpp"
#include "engine/llama/llama_engine.hpp"
#include "feedback/feedback_routes.hpp"
#include "gateway/gateway.hpp"
#include "llama_provision/provisioning.hpp"
#include "notices/third_party_notices.hpp"
#include "platform/machine_startup.hpp"
#include "platform/system_resources_route.hpp"
#include "save_file/save_file_routes.hpp"
#include "update/update_routes.hpp"
#include "vision/vision_routes.hpp"

int main() {
  auto config = zv::gateway::GatewayConfig::defaults();
  if (!config) {
    std::fprintf(stderr, "Zorvane: %s\n", config.error().c_str());
    return EXIT_FAILURE;
  }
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
  const auto update_settings = zv::update::UpdaterSettings::shipped();
  // The desktop shell starts the updater's check loop once it has stored its handle; without it the update routes
  // say the updater is not available.
  zv::update::wire_updater(*config, update_settings);
  config->route_registrars.push_back(zv::feedback::feedback_routes());
  config->route_registrars.push_back(zv::save_file::save_file_routes());
  config->route_registrars.push_back(zv::notices::third_party_notices_routes());
  // Last: its stand-ins fill the gaps. The catalog check asks the same update service as the updater.
  config->route_registrars.push_back(zv::dashboard::dashboard_routes(update_settings.service_url));
  zv::gateway::Runtime runtime;
  auto started = zv::gateway::start_gateway(runtime, std::move(config).value());
  if (!started) return EXIT_FAILURE;
  runtime.run();
  return EXIT_SUCCESS;
}
