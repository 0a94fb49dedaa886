/*
 * Builds the gateway by appending route registrars and start-up tasks to the caller's
 * configuration and wiring the engines into it. The order follows the data: compaction comes first
 * because the llama.cpp engine takes its neighbours from it, and both engines exist before the
 * vision, calibration and provisioning parts that receive them. Start-up tasks are only registered
 * here as a name and a function. The updater is handed back to the caller.
 */
#include "composition/composition.hpp"

#include "compaction/local_compaction.hpp"
#include "composition/machine_startup.hpp"
#include "dashboard/dashboard_routes.hpp"
#include "disk/disk_usage_routes.hpp"
#include "endpoints/endpoints.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/mlx/mlx_engine.hpp"
#include "engine/mlx/mlx_setup.hpp"
#include "feedback/feedback_routes.hpp"
#include "llama_calibration/calibration_routes.hpp"
#include "llama_provision/provisioning.hpp"
#include "mlx_calibration/mlx_calibration_routes.hpp"
#include "mlx_calibration/mlx_tuning_routes.hpp"
#include "mlx_provision/provision_routes.hpp"
#include "notices/third_party_notices.hpp"
#include "platform/system_resources_route.hpp"
#include "residency/pressure_monitor.hpp"
#include "routing/alias_migration.hpp"
#include "routing/model_routes.hpp"
#include "save_file/save_file_routes.hpp"
#include "update/update_routes.hpp"
#include "vision/vision_routes.hpp"

namespace zv::composition {

Composed compose_gateway(context::GatewayConfig& config, CompositionOptions options) {
  config.route_registrars.push_back(endpoints::client_endpoint_routes());
  auto compaction = compaction::wire_local_compaction(config);
  // Compaction and the llama.cpp engine need each other. The neighbours must be set before the
  // options are moved into the wiring, replacing whatever the caller put there, and the manager
  // can be given to compaction only once that wiring has returned it.
  options.llama.neighbours = compaction::priming_llama_neighbours(compaction);
  auto llama = engine::llama::wire_llama_engine(config, std::move(options.llama));
  compaction->set_llama_manager(llama);
  auto mlx_provisioning = std::make_shared<mlx_provision::MlxProvisioning>();
  // A set-up view supplied by the caller wins. The default one shares the provisioning object that
  // is wired further down, and its callback holds a shared pointer so that the object outlives
  // this function.
  if (!options.mlx.setup) {
    options.mlx.setup = std::make_shared<engine::mlx::ProvisionedMlxSetup>(
        mlx_provisioning->provisioner, [mlx_provisioning] { return mlx_provisioning->detection_finished(); });
  }
  auto mlx = engine::mlx::wire_mlx_engine(config, std::move(options.mlx));
  auto vision_engines = engine::mlx::mlx_vision_engines(vision::llama_vision_engines(llama), mlx);
  // The MLX engine and the vision routes are given the same combined engines, built from the
  // llama.cpp ones and the MLX manager.
  mlx->attach_vision(vision_engines);
  config.route_registrars.push_back(vision::vision_routes(vision_engines));
  config.route_registrars.push_back(llama_calibration::calibration_routes(llama));
  llama_provision::wire_llama_provisioning(config, llama);
  config.route_registrars.push_back(platform::system_resources_routes());
  config.route_registrars.push_back(routing::routing_routes());
  config.startup_tasks.push_back({"per-model settings re-key", routing::start_per_model_settings_rekey});
  config.startup_tasks.push_back({"machine probe", composition::start_machine_probe});
  // MLX installation detection starts after the machine probe.
  mlx_provision::wire_mlx_provisioning(config, {}, mlx_provisioning);
  config.route_registrars.push_back(mlx_calibration::mlx_tuning_routes());
  config.route_registrars.push_back(mlx_calibration::mlx_calibration_routes(mlx));
  config.startup_tasks.push_back({"memory-pressure and thermal monitor", residency::start_memory_pressure_monitor});
  config.route_registrars.push_back(disk::disk_usage_routes());
  Composed composed;
  // Only the llama and mlx members of the options were moved from, so the update settings are
  // still intact here and for the dashboard routes.
  composed.updater = update::wire_updater(config, options.updates);
  config.route_registrars.push_back(feedback::feedback_routes());
  config.route_registrars.push_back(save_file::save_file_routes());
  config.route_registrars.push_back(notices::third_party_notices_routes());
  // The catalog check asks the same update service as the updater.
  config.route_registrars.push_back(dashboard::dashboard_routes(options.updates.service_url));
  return composed;
}

}  // namespace zv::composition
