#pragma once
// The hand-off of one client request to the GGUF model serving it in llama-server. The request road runs the
// guards, compaction, the grounding note and the call itself; what is llama-server's own is here: the instance
// and its window, the engine body with its slot pin and progress flag, the admission split of its slots, the
// calibrated time-outs, and its reading of a context-overflow answer.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capability/calibration_validity.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/llama/llama_instance.hpp"
#include "engine/stderr_capture.hpp"
#include "models/llama_catalog.hpp"
#include "road/prepared_call.hpp"
#include "stream/prefill_witness.hpp"

namespace zv::engine {
class EngineClient;
}
namespace zv::platform {
class MachineProbe;
}

namespace zv::engine::llama {

class LlamaServerManager;

boost::asio::awaitable<PipelineOutcome> dispatch_to_llama_cpp(DispatchArgs& args, LlamaServerManager& manager,
                                                              EngineClient& client);

// What the engine call takes from the preparation: the serving row and instance, the admission split, the
// finished engine body and what the reply's finalizer needs.
struct LlamaCall : road::PreparedCall {
  std::uint32_t slots = 1;
  ServerStatus status;
  std::optional<std::uint64_t> context_override;
  const models::LlamaModelSpec* spec = nullptr;
};

// The engine call of a prepared llama-server request, sent along the road.
boost::asio::awaitable<PipelineOutcome> send_llama_call(DispatchArgs& args, LlamaCall& call, EngineClient& client);

// The context size to remember with an auto-disable: the instance's whole context when it is below the
// catalog's native one.
std::optional<std::uint64_t> reduced_context_override(std::optional<std::uint64_t> n_ctx_per_slot, std::uint32_t slots,
                                                      std::optional<std::uint64_t> native);

// "RIZE Viraro returned 503 Service Unavailable".
std::string engine_status_text(unsigned status);

// What the validity checks of stored calibrations read: the build probe's cell and the detected chip (none without
// a machine), never starting either.
capability::LlamaConditionSources cached_llama_conditions(const platform::MachineProbe* machine);

// The prefill progress of a llama-server child, read from its stderr tail.
std::shared_ptr<const stream::PrefillWitness> llama_prefill_witness(std::shared_ptr<StderrTail> tail);

}  // namespace zv::engine::llama
