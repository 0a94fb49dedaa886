#pragma once
// Vadud1's ownership of the model behind its pick, kept in the persisted `Vadud1State`: whether Vadud1 loaded the
// model itself (and may stop it) and whether it pinned it itself (and may unpin it). Every change of the record
// is one read-modify-write under the state lock, so the switch task, the adoption after a client's auto-load and
// the release of the auto-pin never overwrite one another. The blocking functions save the state file on the
// calling thread; coroutines call them through the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "context/engine_id.hpp"
#include "engine/local_engine.hpp"
#include "state/state_records.hpp"
#include "util/result.hpp"

namespace zv::context {
struct AppCtx;
}
namespace zv::state {
class AppState;
}

namespace zv::residency {

// The pick named in the request's scheme: the alias itself under ClaudeAlias; otherwise the GGUF catalog first,
// then the MLX one, giving the native name (GGUF id, "models/" + MLX directory) or the Codex alias.
Result<std::string> resolve_vadud1_real_alias(engine::NameScheme scheme, std::string_view active_claude_alias);

state::Vadud1Engine vadud1_engine_of(context::EngineId engine);

// The end of a successful switch or adoption: pins the alias unless it was pinned already, then records the pick
// with its ownership and no switch error.
void vadud1_persist_success(state::AppState& state, std::optional<std::string> owned_model_id,
                            const std::string& claude_alias, state::Vadud1Engine engine);
// The end of a failed switch: the "vadud1" error line, then no pick and the bare error text.
void vadud1_persist_failure(context::AppCtx& ctx, const std::string& error, const std::string& claude_alias);
// The end of a switch that a stop of its pick's model on purpose called off before its start began, or cut off as it
// ran: `why` (naming what the stop did) as a "vadud1" warning line, then no pick and that text as the switch error.
void vadud1_persist_ended_on_purpose(context::AppCtx& ctx, const std::string& why, const std::string& claude_alias);
// Unpins the previous pick when Vadud1 had pinned it itself; the record is left alone.
void vadud1_unpin_old_pick_if_owned(state::AppState& state, const state::Vadud1State& previous);

// After a client request auto-loaded a model: when the request was served under the pick's name, the pick is
// recorded as Vadud1's (owned unless it was loaded before the request) and pinned.
boost::asio::awaitable<void> vadud1_adopt_ownership_after_client_auto_load(context::AppCtx& ctx,
                                                                           engine::NameScheme scheme,
                                                                           std::string served_name,
                                                                           std::string model_id, bool is_mlx,
                                                                           bool was_already_loaded);

// Idle unload may ignore the pin of this alias: Vadud1's auto-unload is on and the pin is Vadud1's own.
bool vadud1_auto_unload_permits(context::AppCtx& ctx, std::string_view claude_alias);
// After an idle unload of the alias: drops Vadud1's own pin and records that it no longer holds one; the pick
// and its ownership stay. Blocking.
void release_vadud1_auto_pin(context::AppCtx& ctx, const std::string& claude_alias);

}  // namespace zv::residency
