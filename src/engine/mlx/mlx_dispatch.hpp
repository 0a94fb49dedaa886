#pragma once
// The hand-off of one client request to the MLX model serving it. The request road runs the guards, compaction,
// the grounding note and the call itself; what is the MLX engine's own is here: its running instance, its
// admission key (the model row's name) and concurrency, the engine body, and the prefill witness over its stderr.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "engine/engine_runtime.hpp"
#include "engine/stderr_capture.hpp"
#include "json/json.hpp"
#include "models/mlx_catalog.hpp"
#include "stream/prefill_witness.hpp"

namespace zv::engine {
class EngineClient;
}

namespace zv::engine::mlx {

class MlxServerManager;

// A usable calibration of the model sets the compaction and non-streamed time-outs and the cold-start estimate.
boost::asio::awaitable<PipelineOutcome> dispatch_to_mlx(DispatchArgs& args, std::shared_ptr<MlxServerManager> manager,
                                                        EngineClient& client);

// The MLX engine's own body rules, in order: the model's replacement for a "high" effort, usage in the stream,
// and the model's sampling defaults.
void apply_mlx_body_rules(json::Value& body, const models::MlxModelSpec& spec);

// A 400 answer's body that says the model failed to load: its `detail` text begins, after white space, with
// "Failed to load model:".
bool is_load_failure(const json::Value& body);

// The prefill progress of an MLX engine child, read from its stderr tail.
std::shared_ptr<const stream::PrefillWitness> mlx_prefill_witness(std::shared_ptr<StderrTail> tail);

}  // namespace zv::engine::mlx
