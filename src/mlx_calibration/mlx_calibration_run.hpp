#pragma once
// The MLX calibration run: real, non-streamed chat requests whose prompts fill a growing amount of context, sent
// straight to the model's running engine under the model's admission; the engine's own prefill and decode
// timings read from its stderr for each reply; the power law fitted through the prefill samples; the outcome
// stored as the model's calibration record. One run of either engine measures at a time (the calibration lock);
// the run reports through the MLX calibrator's status and the Live Log only.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calibration/calibration_plan.hpp"
#include "calibration/calibration_records.hpp"
#include "engine/mlx/mlx_instance.hpp"
#include "models/mlx_catalog.hpp"
#include "settings/engine_facts.hpp"
#include "util/result.hpp"

namespace zv::context {
struct AppCtx;
}
namespace zv::engine {
class EngineClient;
}
namespace zv::engine::mlx {
class MlxServerManager;
}

namespace zv::mlx_calibration {

// What the run asks of the model's engine.
struct MlxServerAccess {
  std::function<boost::asio::awaitable<engine::mlx::ServerStatus>(std::string model_id)> status;
  // The key of the current launch, sent with every probe.
  std::function<std::string(const std::string& model_id)> api_key;
  // The lines the engine's stderr tail holds now, oldest first, once what it wrote so far has been read.
  std::function<boost::asio::awaitable<std::vector<std::string>>(std::string model_id)> stderr_lines;
  // The installed engine version and the live tuning signature.
  std::shared_ptr<const settings::MlxEngineFacts> facts;
};

// The access through the MLX engine's manager; `python_env_base` is "python-env" in the data directory.
MlxServerAccess manager_access(std::shared_ptr<engine::mlx::MlxServerManager> manager,
                               std::filesystem::path python_env_base);

// One probe of `target` tokens: the prompt sent under admission and the probe limit, the reply's cached-token
// count, and the engine's timings from the stderr lines that appeared meanwhile.
boost::asio::awaitable<Result<calibration::ProbeTimings>> probe_once(context::AppCtx& ctx, engine::EngineClient& client,
                                                                     const models::MlxModelSpec& spec,
                                                                     MlxServerAccess& server, std::uint16_t port,
                                                                     std::uint64_t target);

// The measurement: preconditions, the point loop with its skip and stop rules, the fit and the record.
boost::asio::awaitable<Result<calibration::MlxCalibrationRecord>> run_calibration(
    context::AppCtx& ctx, const models::MlxModelSpec& spec, MlxServerAccess& server,
    const std::filesystem::path& weights_dir);

// The task the start route spawns once the model is claimed in the MLX calibrator: waits for the calibration
// lock, measures, stores the record unless it is narrower than the stored one, sets the final step and releases
// the claim.
boost::asio::awaitable<void> run_mlx_calibration_task(std::shared_ptr<context::AppCtx> ctx,
                                                      const models::MlxModelSpec* spec, MlxServerAccess server);

}  // namespace zv::mlx_calibration
