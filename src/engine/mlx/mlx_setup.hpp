#pragma once
// What the MLX engine asks of MLX set-up: a model's set-up step, its download progress and the mlx-vlm version its
// environment holds, whether the start-up detection of installed models has finished, and, before an explicit
// load, that the model's drafter be made usable. The layout, shard, readiness and
// prefix-cache functions are MLX set-up's own. `ProvisionedMlxSetup` answers from the set-up provisioner;
// `DetectedMlxSetup` answers from the disk as a gateway without set-up would: a model is "done" when its
// environment and complete weights are there, "idle" otherwise.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_runtime.hpp"
#include "mlx_provision/drafter_provision.hpp"
#include "mlx_provision/install_detection.hpp"
#include "mlx_provision/layout.hpp"
#include "mlx_provision/provisioner.hpp"
#include "mlx_provision/weight_download.hpp"
#include "models/mlx_catalog.hpp"
#include "util/result.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::engine::mlx {

using mlx_provision::apc_exact_cache_entries_for;
using mlx_provision::apc_num_blocks_for;
using mlx_provision::data_dir_of;
using mlx_provision::drafter_dir;
using mlx_provision::installed_mlx_vlm_version_in;
using mlx_provision::model_dir;
using mlx_provision::readiness_blockers;
using mlx_provision::venv_path;
using mlx_provision::weight_shards_complete;

struct SetupView {
  std::string step = "idle";  // "idle", "checking_uv" ... "verifying", "done", "failed"
  std::optional<std::uint64_t> bytes_downloaded;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::string> installed_mlx_vlm_version;
};

class MlxSetup {
 public:
  virtual ~MlxSetup() = default;
  virtual SetupView status(const std::filesystem::path& base, const models::MlxModelSpec& spec) = 0;
  // Whether the start-up detection of installed models has finished.
  virtual bool detection_finished() = 0;
  // Fetches the drafter's missing weights and installs what it needs into the model's environment before a Load; the
  // last argument tells whether a stop on purpose has called that Load off. The outcome is in the Live Log only.
  // Without set-up there is nothing to fetch a drafter with.
  virtual boost::asio::awaitable<void> ensure_drafter_provisioned(context::AppCtx&, std::filesystem::path,
                                                                  const models::MlxModelSpec&, std::function<bool()>) {
    co_return;
  }
  // Ends the drafter step of a Load of the model that a stop has called off (see `mlx_provision::DrafterSteps`).
  virtual boost::asio::awaitable<LoadSetupStop> end_called_off_drafter_step(context::AppCtx&, std::string) {
    co_return LoadSetupStop::none;
  }
};

class ProvisionedMlxSetup final : public MlxSetup {
 public:
  ProvisionedMlxSetup(std::shared_ptr<mlx_provision::MlxProvisioner> provisioner,
                      std::function<bool()> detection_finished)
      : provisioner_(std::move(provisioner)), detection_finished_(std::move(detection_finished)) {}
  SetupView status(const std::filesystem::path& base, const models::MlxModelSpec& spec) override;
  bool detection_finished() override { return detection_finished_(); }
  boost::asio::awaitable<void> ensure_drafter_provisioned(context::AppCtx& ctx, std::filesystem::path base,
                                                          const models::MlxModelSpec& spec,
                                                          std::function<bool()> load_called_off) override;
  boost::asio::awaitable<LoadSetupStop> end_called_off_drafter_step(context::AppCtx& ctx,
                                                                    std::string model_id) override;

 private:
  std::shared_ptr<mlx_provision::MlxProvisioner> provisioner_;
  std::function<bool()> detection_finished_;
  std::shared_ptr<mlx_provision::DrafterSteps> drafter_steps_ = std::make_shared<mlx_provision::DrafterSteps>();
};

class DetectedMlxSetup final : public MlxSetup {
 public:
  SetupView status(const std::filesystem::path& base, const models::MlxModelSpec& spec) override;
  bool detection_finished() override { return true; }
};

}  // namespace zv::engine::mlx
