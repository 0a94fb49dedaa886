#pragma once
// MLX set-up as the gateway runs it: the dashboard's set-up, cancel, repair, status and deletion routes, the MLX
// catalog listing, the start-up installation detection and the kill routines of the set-up and download children.
// `wire_mlx_provisioning` puts them into a gateway configuration.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "context/gateway_config.hpp"
#include "mlx_provision/provisioner.hpp"
#include "mlx_provision/setup_pipeline.hpp"

namespace zv::http {
class Router;
}

namespace zv::mlx_provision {

struct MlxProvisionOptions {
  std::string uv_installer_url = std::string(kDefaultUvInstallerUrl);
  std::string uv_installer_sha256 = std::string(default_uv_installer_sha256());
  std::string hub_base_url;  // the catalog rows' source links; empty: the gateway configuration's hub
  DflashSource dflash = pinned_dflash_source();
};

// What the routes, the tasks and the engine share.
struct MlxProvisioning {
  std::shared_ptr<MlxProvisioner> provisioner = std::make_shared<MlxProvisioner>();
  MlxProvisionOptions options;
  // Whether the start-up detection has run for every catalog model.
  bool detection_finished() const { return detection_started && detections_running == 0; }
  std::atomic<bool> detection_started{false};
  std::atomic<std::size_t> detections_running{0};
};

// "python-env" in the application-data directory.
std::filesystem::path python_env_base(const std::filesystem::path& app_data_dir);

void register_mlx_provision_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                   const std::shared_ptr<MlxProvisioning>& p);

// Routes, the start-up detection task and the child killers. The engine's view of set-up may be built over `p`
// before it is wired.
std::shared_ptr<MlxProvisioning> wire_mlx_provisioning(
    context::GatewayConfig& config, MlxProvisionOptions options = {},
    std::shared_ptr<MlxProvisioning> p = std::make_shared<MlxProvisioning>());

}  // namespace zv::mlx_provision
