#pragma once
// Dispatch preparation: the one road by which every client request reaches a local model. It resolves the
// Vadud1 names, refuses while the gateway is paused or for a disabled model, finds the model among the running
// models of both engines (MLX first), auto-loads a known catalog model, or refuses an unknown name with a hint,
// and hands the request to the engine dispatch. Whatever happens comes back as one `engine::PipelineOutcome`.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_runtime.hpp"
#include "engine/local_engine.hpp"
#include "engine/pipeline_outcome.hpp"
#include "protocol/anthropic_request.hpp"
#include "residency/vadud1_ownership.hpp"
#include "state/state_records.hpp"
#include "util/result.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::endpoints {

class AutoLoader;

inline constexpr std::string_view kVadud1NoPick =
    "Vadud1 has no active model yet \u2014 pick one from the Vadud1 widget in the Overview tab.";
inline constexpr std::string_view kGatewayPaused =
    "Zorvane's gateway is paused. Resume it from the dashboard's Gateway panel or the tray icon's menu (Resume "
    "Gateway), then try again.";

// The refusal text of a disabled model, by its reason (every "{}" is the name).
std::string disabled_model_message(state::DisableReason reason, std::string_view name);

// Vadud1's pick named in the request's scheme: the alias itself under ClaudeAlias; the native name or the
// Codex alias of the catalog entry with that Claude alias (GGUF first, then MLX) under the other schemes.
using residency::resolve_vadud1_real_alias;

// Runs dispatch preparation for one request.
boost::asio::awaitable<engine::PipelineOutcome> prepare_and_dispatch(context::AppCtx& ctx, AutoLoader& auto_loader,
                                                                     const engine::RequestFacts& facts,
                                                                     protocol::AnthropicRequest& request,
                                                                     engine::NameScheme scheme);

// Hands a request whose model is resolved to that model's engine and awaits the engine's dispatch, which writes the
// Live Log warning of what the request's user messages lost once the request passed its limits.
boost::asio::awaitable<engine::PipelineOutcome> dispatch_to_engine(engine::EngineRuntime& runtime,
                                                                   engine::DispatchArgs& args);

// The engine whose catalog knows the name under the scheme (GGUF first, then MLX), or none.
std::optional<context::EngineId> resolve_known_but_not_loaded_engine(engine::NameScheme scheme, std::string_view name);

// The hint appended to "No model registered for '{}'" when the client used the wrong kind of name for its
// route; empty when none applies.
std::string identity_mismatch_hint(std::string_view name, engine::NameScheme scheme);

}  // namespace zv::endpoints
