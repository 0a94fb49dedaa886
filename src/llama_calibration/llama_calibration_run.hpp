#pragma once
// The llama.cpp calibration run: real, non-streamed chat requests of growing prompt sizes sent straight to the
// model's running llama-server under the model's admission, the engine's own timing report of each reply read
// as a sample, the power law fitted through the prefill samples, and the outcome stored as the model's
// calibration record or failure. One run measures at a time in the whole process (the calibration lock); the
// run reports through the calibrator's status and the Live Log only.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "calibration/calibration_plan.hpp"
#include "calibration/calibration_records.hpp"
#include "engine/llama/llama_instance.hpp"
#include "models/llama_catalog.hpp"

namespace zv::context {
struct AppCtx;
}
namespace zv::engine {
class EngineClient;
}
namespace zv::engine::llama {
class LlamaServerManager;
}

namespace zv::llama_calibration {

// What the run asks of the model's llama-server.
struct LlamaServerAccess {
  std::function<boost::asio::awaitable<engine::llama::ServerStatus>(std::string model_id)> status;
  // The key of the current launch, sent with every probe.
  std::function<std::string(const std::string& model_id)> api_key;
  // The executable the model's engine build runs, for the build probe; none when there is none.
  std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>()> binary;
};

// The access through the llama.cpp engine's manager.
LlamaServerAccess manager_access(std::shared_ptr<engine::llama::LlamaServerManager> manager,
                                 std::filesystem::path app_data_dir, const models::LlamaModelSpec& spec);

struct LlamaRunFailure {
  std::string reason;
  std::optional<std::uint64_t> unaffordable_target_tokens;
};
using LlamaRunOutcome = std::variant<calibration::LlamaCalibrationRecord, LlamaRunFailure>;

// "Stopped", "Starting", "Running", "Failed".
std::string_view server_state_variant_name(settings::ServerState state);

// One probe: the request under admission and the overall time limit, raced against the stream's kill switch.
boost::asio::awaitable<Result<calibration::ProbeTimings>> probe_once(context::AppCtx& ctx, engine::EngineClient& client,
                                                                     const models::LlamaModelSpec& spec,
                                                                     std::uint16_t port, std::string api_key,
                                                                     std::string prompt, std::uint64_t max_tokens);

// The measurement: preconditions, the point loop with its skip, stop and extension rules, the fit.
boost::asio::awaitable<LlamaRunOutcome> run_calibration(context::AppCtx& ctx, const models::LlamaModelSpec& spec,
                                                        LlamaServerAccess& server);

// The task the start route spawns once the model is claimed in the llama.cpp calibrator: waits for the
// calibration lock, measures, stores the record or the failure, sets the final step and releases the claim.
boost::asio::awaitable<void> run_llama_calibration_task(std::shared_ptr<context::AppCtx> ctx,
                                                        const models::LlamaModelSpec* spec, LlamaServerAccess server);

}  // namespace zv::llama_calibration
