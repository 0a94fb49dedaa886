/*
 * Keeps two things in step: the pin on a model and the record of who set it. A successful switch
 * or an adoption goes through `vadud1_persist_success`, which pins and rewrites the record; failed
 * and called-off switches log a line and reset it. The `auto_pinned` flag links the parts, since
 * both unpinning functions act only when it is set. Because a persist replaces the whole record, a
 * caller that wants the old pick unpinned must pass a copy of the record taken before.
 */
#include "residency/vadud1_ownership.hpp"

#include <fmt/format.h>

#include "context/app_ctx.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "state/app_state.hpp"
#include "state/blocking_change.hpp"

namespace zv::residency {

Result<std::string> resolve_vadud1_real_alias(engine::NameScheme scheme, std::string_view active_claude_alias) {
  // No catalog is consulted here, so this scheme cannot fail, even for an alias that neither
  // catalog lists.
  if (scheme == engine::NameScheme::ClaudeAlias) return std::string(active_claude_alias);
  if (const auto* gguf = models::llama_catalog::find_spec_by_claude_alias(active_claude_alias)) {
    return scheme == engine::NameScheme::NativeName ? gguf->id : gguf->codex_alias;
  }
  if (const auto* mlx = models::mlx_catalog::find_spec_by_claude_alias(active_claude_alias)) {
    // A directory named "foo" becomes "models/foo" under NativeName; the remaining scheme takes
    // the Codex alias.
    return scheme == engine::NameScheme::NativeName ? "models/" + mlx->dir_name : mlx->codex_alias;
  }
  return fail(
      fmt::format("Vadud1's active model ('{}') is no longer available \u2014 pick a new one from the Vadud1 widget.",
                  active_claude_alias));
}

state::Vadud1Engine vadud1_engine_of(context::EngineId engine) {
  return engine == context::EngineId::Mlx ? state::Vadud1Engine::mlx : state::Vadud1Engine::llama_cpp;
}

void vadud1_persist_success(state::AppState& state, std::optional<std::string> owned_model_id,
                            const std::string& claude_alias, state::Vadud1Engine engine) {
  // Read before pinning, because afterwards every alias would look pinned. An alias that was
  // pinned already gets `auto_pinned` false, so the later unpinning paths leave that pin alone.
  const bool was_pinned = state.is_pinned(claude_alias);
  if (!was_pinned) (void)state.pin_model(claude_alias);
  (void)state.update_vadud1_state([&](state::Vadud1State& s) {
    // Starting from an empty record drops whatever the previous pick left, including its switch
    // error.
    s = state::Vadud1State{};
    s.active_claude_alias = claude_alias;
    s.active_engine = engine;
    // The id is moved out of the enclosing call's parameter, so this change function is good for
    // one run only.
    s.owned_local_model_id = std::move(owned_model_id);
    s.auto_pinned = !was_pinned;
    return true;
  });
}

namespace {

// No pick, and `error` as the last switch error.
void clear_pick_with_error(state::AppState& state, const std::string& error) {
  (void)state.update_vadud1_state([&](state::Vadud1State& s) {
    // The reset clears ownership and `auto_pinned` as well, but does not touch the pin itself.
    s = state::Vadud1State{};
    s.last_switch_error = error;
    return true;
  });
}

}  // namespace

void vadud1_persist_failure(context::AppCtx& ctx, const std::string& error, const std::string& claude_alias) {
  ctx.log->append({.category = log::LogCategory::Vadud1,
                   .status = "error",
                   .summary = fmt::format("Vadud1 switch to '{}' failed: {}", claude_alias, error),
                   .real_model = claude_alias});
  clear_pick_with_error(*ctx.state, error);
}

void vadud1_persist_ended_on_purpose(context::AppCtx& ctx, const std::string& why, const std::string& claude_alias) {
  ctx.log->append({.category = log::LogCategory::Vadud1, .status = "warn", .summary = why, .real_model = claude_alias});
  clear_pick_with_error(*ctx.state, why);
}

void vadud1_unpin_old_pick_if_owned(state::AppState& state, const state::Vadud1State& previous) {
  // Works on the caller's copy, not on the stored record, which may already describe the next
  // pick.
  if (!previous.auto_pinned || !previous.active_claude_alias) return;
  if (state.is_pinned(*previous.active_claude_alias)) (void)state.unpin_model(*previous.active_claude_alias);
}

// The names are taken by value because they must survive suspension in the coroutine's frame;
// `ctx` is a reference and has to outlive the coroutine.
boost::asio::awaitable<void> vadud1_adopt_ownership_after_client_auto_load(context::AppCtx& ctx,
                                                                           engine::NameScheme scheme,
                                                                           std::string served_name,
                                                                           std::string model_id, bool is_mlx,
                                                                           bool was_already_loaded) {
  const auto pick = ctx.state->get_vadud1_state().active_claude_alias;
  if (!pick) co_return;
  const auto resolved = resolve_vadud1_real_alias(scheme, *pick);
  // A pick that no longer resolves is passed over silently here, just like a request served under
  // another name.
  if (!resolved || resolved.value() != served_name) co_return;
  const auto adopt = [&](state::AppState& store) {
    // A model that was loaded before the request gets no owned id, so Vadud1 gains no right to
    // stop it.
    vadud1_persist_success(store, was_already_loaded ? std::nullopt : std::optional<std::string>(model_id), *pick,
                           is_mlx ? state::Vadud1Engine::mlx : state::Vadud1Engine::llama_cpp);
  };
  // The lambda borrows `pick`, `model_id` and the flags from this frame, so the change has to be
  // awaited here and not detached.
  co_await state::change_on_blocking_pool(*ctx.state, ctx.blocking_executor, adopt);
}

bool vadud1_auto_unload_permits(context::AppCtx& ctx, std::string_view claude_alias) {
  if (!ctx.state->get_guard_settings().vadud1_auto_unload_enabled) return false;
  const auto vadud1 = ctx.state->get_vadud1_state();
  // An absent pick compares unequal to any alias, so it never permits an unload.
  return vadud1.auto_pinned && vadud1.active_claude_alias == claude_alias;
}

void release_vadud1_auto_pin(context::AppCtx& ctx, const std::string& claude_alias) {
  // The same test as for the unload itself: with auto-unload off, or another alias picked, both
  // pin and record stay. Clearing the flag below makes a second call stop here.
  if (!vadud1_auto_unload_permits(ctx, claude_alias)) return;
  if (ctx.state->is_pinned(claude_alias)) (void)ctx.state->unpin_model(claude_alias);
  (void)ctx.state->update_vadud1_state([](state::Vadud1State& s) {
    s.auto_pinned = false;
    return true;
  });
}

}  // namespace zv::residency
