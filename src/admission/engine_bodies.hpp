#pragma once
// Shared pieces of the engines' dashboard routes: the catalog entry of a route's model id, the model list, the
// stop of a model, and the memory a GGUF model needs at a reduced context.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "context/engine_id.hpp"
#include "json/json.hpp"

namespace zv::context {
struct AppCtx;
}
namespace zv::models {
struct LlamaModelSpec;
struct MlxModelSpec;
struct Model;
}  // namespace zv::models
namespace zv::state {
class AppState;
}

namespace zv::admission {

// A route's refusal: the status and the text of its {"error": ...} body.
struct ErrorAnswer {
  std::uint16_t status = 400;
  std::string error;

  friend bool operator==(const ErrorAnswer&, const ErrorAnswer&) = default;
};

std::variant<const models::LlamaModelSpec*, ErrorAnswer> resolve_llama_spec(std::string_view model_id);
std::variant<const models::MlxModelSpec*, ErrorAnswer> resolve_mlx_spec(std::string_view model_id);

struct RequiredRam {
  std::uint64_t without_cache = 0;
  std::uint64_t with_cache = 0;

  friend bool operator==(const RequiredRam&, const RequiredRam&) = default;
};

// Fills the disabled and reasoning-effort members of a per-engine model row from the state file, replacing whatever
// the row held.
void complete_model_row(const state::AppState& state, models::Model& row);

// {"models": [...]}: one row per running model of the engine, each completed from the state file; rows are neither
// dropped nor reordered. Both engines' model-list routes answer with it.
boost::asio::awaitable<json::Value> engine_models_body(context::AppCtx& ctx, context::EngineId engine);

// {"stopped": ...}: stops the model on its engine and waits, true when nothing is left running for it. A
// calibration running on the model is asked to end first, and the Live Log says that the stop ends it. A start of the
// model under way ends first; its callers, and those arriving until the stop has ended, are told of the stop. The
// set-up that a Load the stop called off still runs before its start (the MLX drafter's download) is ended, and the
// Live Log says so; one that cannot be ended safely runs to its end (the Load starts nothing after it), and the Live
// Log and a "note" member of the answer say so. The stop runs to its end when the caller is cancelled (its client
// hangs up).
boost::asio::awaitable<json::Value> engine_server_stop_body(context::AppCtx& ctx, context::EngineId engine,
                                                            std::string model_id, std::string display_name);

// Whether the host-RAM prompt cache of a build is switched off for llama.cpp upstream defect #27148. No build is
// known to fix it, so every build tag has the mitigation.
bool prompt_cache_defect_mitigated(std::string_view build_tag);

// The model's need with and without its host-RAM prompt cache, at its catalog context or at `context_override`
// tokens (which needs the catalog entry's KV bytes per token).
std::variant<RequiredRam, ErrorAnswer> resolve_required_ram_bytes(const models::LlamaModelSpec& spec,
                                                                  std::optional<std::uint64_t> context_override,
                                                                  std::uint32_t cache_mib);

}  // namespace zv::admission
