#pragma once
// The registry of MLX engine processes: one instance per model id started during the run (never removed), the
// start of a model with its capability, port and installation checks, cache caps, drafter choice, launch and load
// reports, its stop, the status reads that notice an engine that died on its own, and the model list.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/async_mutex.hpp"
#include "engine/engine_manager.hpp"
#include "engine/mlx/mlx_drafter_suspension.hpp"
#include "engine/mlx/mlx_instance.hpp"
#include "engine/mlx/mlx_launch.hpp"
#include "engine/mlx/mlx_setup.hpp"
#include "models/mlx_catalog.hpp"
#include "models/provider_shared.hpp"
#include "util/clock.hpp"

namespace zv::context {
struct AppCtx;
}
namespace zv::vision {
class VisionEngines;
}

namespace zv::engine::mlx {

// The ceiling of the whole prefix-cache directory handed to its cap sweeps (60 GiB).
inline constexpr std::uint64_t kPrefixCacheCeilingBytes = 60ULL << 30;

struct MlxEngineOptions {
  std::shared_ptr<const Clock> clock;  // null: the system clock
  std::shared_ptr<MlxSetup> setup;     // null: DetectedMlxSetup
  std::uint16_t port_block_start = 8746;
  LaunchTiming launch;
  std::chrono::nanoseconds capability_limit = std::chrono::seconds(30);
  std::chrono::nanoseconds supervisor_tick = std::chrono::seconds(15);  // 0: no supervisor task
};

class MlxServerManager : public EngineManager<MlxServerManager, MlxInstance, ServerStatus> {
 public:
  explicit MlxServerManager(MlxEngineOptions options);

  const MlxEngineOptions& options() const { return options_; }
  std::shared_ptr<MlxSetup> setup() const { return options_.setup; }
  // The engines the automatic vision check after a load talks to, attached once both engines exist; null: no
  // automatic check.
  void attach_vision(std::shared_ptr<vision::VisionEngines> engines);
  std::shared_ptr<vision::VisionEngines> vision() const;
  std::shared_ptr<StderrTail> stderr_tail(const std::string& model_id) const;
  bool any_other_instance_resident(const MlxInstance* excluded) const;
  async::AsyncMutex& create_lock() { return create_lock_; }
  async::AsyncMutex& auto_load_lock() { return auto_load_lock_; }
  // The models whose drafter is left out for image turns; a start during a model's window leaves it out.
  DrafterSuspensions& drafter_suspensions() { return *drafter_suspensions_; }

  // Brings the model up; the outcome is the instance's status and the Live Log. Cancelled through asio (a caller's
  // bound, a client that went away), every wait in it ends at once; an engine it spawned is killed and reaped on
  // the way out, and an attempt that had begun is marked failed.
  boost::asio::awaitable<void> start(context::AppCtx& ctx, const models::MlxModelSpec& spec,
                                     settings::MlxTuning global_tuning);
  // The text a start would be refused with because the machine can never run the model: the hard block of its
  // capability check, which rests on the machine alone (Apple silicon, total memory), so that no stop changes it.
  // None when the check does not block or does not finish within the start's limit.
  boost::asio::awaitable<std::optional<std::string>> hardware_refusal(context::AppCtx& ctx,
                                                                      const models::MlxModelSpec& spec) const;
  // True when the engine is gone (or nothing was running); false when a kill was sent but not confirmed.
  boost::asio::awaitable<bool> stop_inner(context::AppCtx& ctx, std::string model_id,
                                          DrafterSuspensionOnStop suspension);
  // Stops every model, each ending its drafter suspension (the application's exit).
  boost::asio::awaitable<void> stop_all(context::AppCtx& ctx);

  boost::asio::awaitable<ServerStatus> status_for_instance(std::shared_ptr<MlxInstance> instance);
  // One row per listed instance that names a model of the catalog.
  boost::asio::awaitable<std::vector<models::Model>> list_models(Listed listed = Listed::every_named);
  // "127.0.0.1:<port>" of a running model, or none.
  boost::asio::awaitable<std::optional<std::string>> base_if_running(std::string model_id);

  // SIGKILL to the engine the model's slot still records (a restart that was abandoned midway), then forgets it.
  void reap_tracked_pid_for_abandoned_restart(const std::string& model_id);

  boost::asio::awaitable<std::shared_ptr<MlxInstance>> get_or_create_instance(const std::string& model_id);

 private:
  friend EngineManager;  // opens each start through the instance lookup and this
  boost::asio::awaitable<void> reallocate_port_if_taken(context::AppCtx& ctx, const models::MlxModelSpec& spec,
                                                        const std::shared_ptr<MlxInstance>& instance);

  MlxEngineOptions options_;
  mutable std::mutex vision_mutex_;
  std::shared_ptr<vision::VisionEngines> vision_;
  async::AsyncMutex create_lock_;
  async::AsyncMutex auto_load_lock_;
  std::unique_ptr<DrafterSuspensions> drafter_suspensions_;
};

// Reaps the tracked engine of a restart that is dropped before it finished, unless the owner disarmed it.
class AbandonedMlxRestartReaper {
 public:
  AbandonedMlxRestartReaper(std::shared_ptr<MlxServerManager> manager, std::string model_id)
      : manager_(std::move(manager)), model_id_(std::move(model_id)) {}
  ~AbandonedMlxRestartReaper() {
    if (armed_) manager_->reap_tracked_pid_for_abandoned_restart(model_id_);
  }
  AbandonedMlxRestartReaper(const AbandonedMlxRestartReaper&) = delete;
  AbandonedMlxRestartReaper& operator=(const AbandonedMlxRestartReaper&) = delete;
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<MlxServerManager> manager_;
  std::string model_id_;
  bool armed_ = true;
};

// The model's MTP drafter directory and whether its weights are complete; none without such a drafter.
std::optional<std::pair<std::string, bool>> resolve_mtp_drafter_path(const models::MlxModelSpec& spec,
                                                                     const std::filesystem::path& base);
// What the model's DFlash2 drafter still needs; not applicable without one.
DflashPrerequisites dflash_prerequisites(const models::MlxModelSpec& spec, const std::filesystem::path& base);

// The memory a load of the model needs: its own and its drafter's.
std::uint64_t required_bytes(const models::MlxModelSpec& spec);

}  // namespace zv::engine::mlx
