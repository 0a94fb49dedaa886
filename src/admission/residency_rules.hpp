#pragma once
// The engine-generic residency rules: when a loaded model has been idle long enough to be stopped, whether a
// request could bring it back afterwards, and stopping the engine processes of a model whose alias is disabled.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "context/engine_id.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::admission {

struct IdleUnload {
  std::chrono::nanoseconds idle;
  bool never_dispatched_since_load = false;  // the load instant was later than any dispatch
};

// None while the model must stay: idle unload off, busy, pinned by the user (a pin Vadud1 placed itself does not
// count once `vadud1_auto_unload_enabled` is on), no instant known, or idle below `idle_unload_secs`.
std::optional<IdleUnload> idle_unload_reason(context::AppCtx& ctx, std::uint64_t idle_unload_secs,
                                             const std::string& alias, bool busy,
                                             std::optional<std::chrono::steady_clock::time_point> loaded_at);

// Whether a request could load the model again: auto-load on, or Vadud1's auto-load for its active alias.
bool reload_path_exists(context::AppCtx& ctx, const std::string& alias);

// The supervisors' line when they free an idle model.
std::string idle_unload_message(context::EngineId engine, const std::string& model_id, const std::string& alias,
                                const IdleUnload& idle, std::uint64_t idle_unload_secs);

// While the alias is disabled, stops every running instance of `engine` that serves it, logging each stop.
boost::asio::awaitable<void> stop_local_backend_if_alias_still_loaded(context::AppCtx& ctx, context::EngineId engine,
                                                                      std::string alias);

// While the alias is disabled, frees its model on `engine`: every caller at the model, and each arriving until it is
// stopped, is told that it was disabled; a start of it under way ends first, so that it does not come up for no one;
// then whatever runs for the alias is stopped (nothing is stopped, and no stop is logged, when nothing runs). An
// Enable of the alias before that start has ended revokes the Disable there (`revoke_disable_notes`): the start's
// callers are served and nothing is stopped, unless a later Disable has taken effect meanwhile. True when an instance
// serving the alias was stopped.
boost::asio::awaitable<bool> free_disabled_alias(context::AppCtx& ctx, context::EngineId engine, std::string alias);

// An Enable of the alias: revokes the notes of the Disables of it on its model on `engine` that are not decided yet
// (a start of the model under way that they wait for), so that its callers are served.
void revoke_disable_notes(context::AppCtx& ctx, context::EngineId engine, const std::string& alias);

}  // namespace zv::admission
