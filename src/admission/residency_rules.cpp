#include "admission/residency_rules.hpp"

#include <fmt/format.h>

#include "admission/admission_services.hpp"
#include "context/app_ctx.hpp"
#include "engine/local_engine.hpp"
#include "engine/shared_start.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"

namespace zv::admission {

std::optional<IdleUnload> idle_unload_reason(context::AppCtx& ctx, std::uint64_t idle_unload_secs,
                                             const std::string& alias, bool busy,
                                             std::optional<std::chrono::steady_clock::time_point> loaded_at) {
  if (idle_unload_secs == 0 || busy) return std::nullopt;
  if (ctx.state->is_pinned(alias)) {
    const auto settings = ctx.state->get_guard_settings();
    const auto vadud1 = ctx.state->get_vadud1_state();
    const bool pinned_by_vadud1_only =
        settings.vadud1_auto_unload_enabled && vadud1.auto_pinned && vadud1.active_claude_alias == alias;
    if (!pinned_by_vadud1_only) return std::nullopt;
  }
  const auto dispatched = ctx.services.admission->last_dispatch.last_dispatch_instant(alias);
  if (!dispatched && !loaded_at) return std::nullopt;
  const bool load_is_later = loaded_at && (!dispatched || *loaded_at > *dispatched);
  const auto since = load_is_later ? *loaded_at : *dispatched;
  const auto idle = std::max(ctx.clock->now_monotonic() - since, std::chrono::steady_clock::duration::zero());
  if (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) < idle_unload_secs) {
    return std::nullopt;
  }
  return IdleUnload{idle, load_is_later};
}

bool reload_path_exists(context::AppCtx& ctx, const std::string& alias) {
  const auto settings = ctx.state->get_guard_settings();
  if (settings.autoload_enabled) return true;
  if (settings.vadud1_auto_load_enabled) return ctx.state->get_vadud1_state().active_claude_alias == alias;
  return false;
}

std::string idle_unload_message(context::EngineId engine, const std::string& model_id, const std::string& alias,
                                const IdleUnload& idle, std::uint64_t idle_unload_secs) {
  return fmt::format(
      "Freeing the {} server process for '{}' ({}) \u2014 genuinely idle for {}s{} (past the configured {}s "
      "idle_unload_secs), so a loaded-but-idle model doesn't stay resident, holding memory with nothing "
      "routing to it",
      context::engine_label(engine), model_id, alias,
      std::chrono::duration_cast<std::chrono::seconds>(idle.idle).count(),
      idle.never_dispatched_since_load ? ", never dispatched to since it loaded" : "", idle_unload_secs);
}

namespace {

void log_freeing_disabled(context::AppCtx& ctx, context::EngineId engine, const std::string& model_id,
                          const std::string& alias) {
  ctx.log->append({.category = log::LogCategory::State,
                   .status = "warn",
                   .summary = fmt::format("Freeing the {} server process for '{}' ({}) now that its alias is "
                                          "disabled \u2014 disabling routing and freeing resources are two "
                                          "different guarantees, both required, so a disabled model doesn't stay "
                                          "resident, holding memory with nothing routing to it",
                                          context::engine_label(engine), model_id, alias),
                   .backend = context::engine_log_name(engine),
                   .real_model = alias});
}

// Stops every running instance of `engine` that serves the alias, logging each stop; true when there was one.
boost::asio::awaitable<bool> stop_instances_serving(context::AppCtx& ctx, context::EngineId engine,
                                                    const std::string& alias) {
  const auto& runtime = ctx.services.engines->of(engine).runtime;
  const auto rows = co_await runtime->running_models(ctx);
  bool stopped = false;
  for (const auto& row : rows) {
    if (row.claude_alias != alias) continue;
    // An MLX row names its weights path; the stop takes the catalog id. A GGUF row's name is the id.
    std::string model_id = engine == context::EngineId::Mlx ? row.model_id.value_or("") : row.name;
    if (model_id.empty()) continue;
    log_freeing_disabled(ctx, engine, model_id, alias);
    co_await runtime->stop(ctx, model_id);
    stopped = true;
  }
  co_return stopped;
}

// While the alias is disabled, what `stop_instances_serving` does.
boost::asio::awaitable<bool> stop_instances_while_disabled(context::AppCtx& ctx, context::EngineId engine,
                                                           const std::string& alias) {
  if (!ctx.state->is_disabled(alias)) co_return false;
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto stopping = stop_instances_serving(ctx, engine, alias);
  co_return co_await std::move(stopping);
}

}  // namespace

boost::asio::awaitable<void> stop_local_backend_if_alias_still_loaded(context::AppCtx& ctx, context::EngineId engine,
                                                                      std::string alias) {
  auto stopping = stop_instances_while_disabled(ctx, engine, alias);
  (void)co_await std::move(stopping);
}

boost::asio::awaitable<bool> free_disabled_alias(context::AppCtx& ctx, context::EngineId engine, std::string alias) {
  if (!ctx.state->is_disabled(alias)) co_return false;
  const auto entry = engine::resolve_catalog_entry(engine, engine::NameScheme::ClaudeAlias, alias);
  if (!entry) {
    auto stopping = stop_instances_while_disabled(ctx, engine, alias);
    co_return co_await std::move(stopping);
  }
  const auto& runtime = ctx.services.engines->of(engine).runtime;
  // A claimant that has not begun the start yet reads the note and starts nothing; one under way ends first, and
  // what it brought up is stopped below. The note is left only while the alias reads disabled, under the lock that an
  // Enable's revoke takes once the alias reads enabled: an Enable since leaves none, and one after it revokes it.
  auto standing = runtime->starts().stand_note_if(entry->id, engine::disabled_note(entry->display_label),
                                                  [&] { return ctx.state->is_disabled(alias); });
  if (!standing) co_return false;
  auto started = runtime->starts().until_no_task(entry->id);
  co_await std::move(started);
  if (standing->decide()) {
    // The start's callers were told of the Disable: what it brought up is stopped, also when an Enable came since.
    auto stopping = stop_instances_serving(ctx, engine, alias);
    co_return co_await std::move(stopping);
  }
  // An Enable revoked the note as the model loaded, and its callers are served: only a Disable sent since stops it.
  auto stopping = stop_instances_while_disabled(ctx, engine, alias);
  co_return co_await std::move(stopping);
}

void revoke_disable_notes(context::AppCtx& ctx, context::EngineId engine, const std::string& alias) {
  const auto entry = engine::resolve_catalog_entry(engine, engine::NameScheme::ClaudeAlias, alias);
  if (!entry) return;
  (void)ctx.services.engines->of(engine).runtime->starts().revoke(entry->id, engine::kDisabledNoteTag);
}

}  // namespace zv::admission
