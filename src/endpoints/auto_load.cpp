#include "endpoints/auto_load.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admission/admission_services.hpp"
#include "admission/load_admission.hpp"
#include "async/async_mutex.hpp"
#include "context/app_ctx.hpp"
#include "endpoints/dispatch_preparation.hpp"
#include "engine/spawn_config_advisor.hpp"
#include "engine/support_only.hpp"
#include "log/log.hpp"
#include "platform/machine_probe.hpp"
#include "platform/system_resources.hpp"
#include "residency/vadud1_ownership.hpp"
#include "state/app_state.hpp"

namespace zv::endpoints {

namespace asio = boost::asio;

void AutoLoadWaiters::bind(const std::string& model_id, bool started_it) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[model_id];
  ++e.bound;
  if (started_it) e.started_by_auto_load = true;
}

bool AutoLoadWaiters::unbind_after_timeout(const std::string& model_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(model_id);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  if (e.bound > 0) --e.bound;
  const bool stop = e.bound == 0 && e.started_by_auto_load;
  if (e.bound == 0) entries_.erase(it);
  return stop;
}

void AutoLoadWaiters::unbind(const std::string& model_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(model_id);
  if (it == entries_.end()) return;
  // The start came back in time: the instance is no longer half-started, so no later time-out may stop it.
  it->second.started_by_auto_load = false;
  if (it->second.bound > 0) --it->second.bound;
  if (it->second.bound == 0) entries_.erase(it);
}

asio::awaitable<engine::PipelineOutcome> AutoLoader::auto_load_and_dispatch(context::EngineId engine,
                                                                            AutoLoadInputs& in) {
  context::AppCtx& ctx = in.ctx;
  const engine::EngineSet& engines = *ctx.services.engines;
  const engine::LocalEngineOps& ops = engines.of(engine);
  AutoLoadWaiters& waiters = engine == context::EngineId::Mlx ? mlx_waiters_ : llama_waiters_;
  const std::string& name = in.name;
  const std::string_view label = context::engine_label(engine);
  const std::string_view backend = context::engine_log_name(engine);
  auto log = [&](std::string_view status, const std::string& summary) {
    ctx.log->append({.category = log::LogCategory::Inference,
                     .status = status,
                     .summary = summary,
                     .backend = backend,
                     .real_model = name});
  };
  auto refuse = [&](std::string_view status, std::string message,
                    protocol::ApiErrorKind kind = protocol::ApiErrorKind::ApiError, std::uint16_t code = 503) {
    log(status, message);
    return engine::refused(kind, code, std::move(message));
  };
  const bool vadud1_flag = in.is_vadud1 && in.settings.vadud1_auto_load_enabled;

  // Auto-load must be switched on (Vadud1's pick follows Vadud1's own switch).
  if (!vadud1_flag && !in.settings.autoload_enabled) {
    co_return refuse("warn", fmt::format("Auto-load is off, so Zorvane will not start a model on your behalf \u2014 "
                                         "open the Local Models panel and load '{}' yourself, then retry. This is "
                                         "deliberate: several large models loading at once can exhaust memory on "
                                         "your machine.",
                                         name));
  }

  // The burst limit: looked at only; the engine dispatch counts the request once.
  const std::uint32_t limit =
      engine == context::EngineId::Mlx ? in.settings.mlx_dispatch_rate_limit : in.settings.llama_dispatch_rate_limit;
  if (auto left = ctx.services.admission->limits(engine).burst.peek(name, limit, admission::kBurstWindow)) {
    co_return engine::PipelineOutcome{admission::burst_limit_refusal(*ctx.log, name, limit, *left, engine)};
  }

  // The catalog entry.
  const auto entry = ops.resolve_catalog_entry(in.scheme, name);
  if (!entry) {
    auto outcome = engine::unreachable_catalog_error(engine, name);
    log("error", outcome.as<engine::Refused>().message);
    co_return outcome;
  }

  // Support-only models are never loaded for a client.
  if (entry->support_only) {
    co_return refuse("warn", engine::support_only_message(entry->display_label), protocol::ApiErrorKind::NotFoundError,
                     404);
  }

  // Only a model whose files are set up can start.
  if (!ops.is_provisioned(ctx, entry->id)) {
    co_return refuse("error", fmt::format("'{}' isn't downloaded yet \u2014 run Set up for {} from the Local Models "
                                          "panel first, then try again.",
                                          name, entry->display_label));
  }

  // Vadud1 starts its pick only on an empty machine.
  std::uint64_t reserved = 0;
  if (vadud1_flag) reserved = co_await engine::total_reserved_ram_bytes(ctx, engines, entry->id);
  if (reserved != 0) {
    co_return refuse("warn",
                     "Vadud1 auto-load only starts a model when nothing else is currently loaded. Stop the running "
                     "model from the Local Models panel, or load Vadud1's model manually.");
  }

  // One MLX model at a time: the engine's lock also waits for its own restarts, during which the model restarting
  // is not resident yet.
  async::AsyncMutex::Guard same_engine_guard;
  if (engine == context::EngineId::Mlx) {
    if (async::AsyncMutex* lock = ops.runtime->auto_load_lock()) same_engine_guard = co_await lock->lock();
    const std::optional<engine::CatalogEntry> resident = co_await ops.any_resident(ctx);
    if (resident && resident->id != entry->id) {
      co_return refuse("warn",
                       fmt::format("'{0}' won't auto-load on {1} while '{2}' is already resident there \u2014 {1} "
                                   "auto-load only starts a model when none is currently running (single-instance "
                                   "only for now, pending a real dual-instance soak test). Stop '{2}' from the "
                                   "Local Models panel first, then try again.",
                                   name, label, resident->display_label));
    }
  }

  // Memory admission.
  auto admitted =
      co_await ctx.services.load_admission->admit(ctx, entry->id, entry->display_label, entry->memory_bytes, engine);
  if (auto* refusal = std::get_if<admission::AdmissionRefusal>(&admitted)) {
    co_return refuse(refusal->is_error ? "error" : "warn",
                     fmt::format("'{}' won't auto-load \u2014 {}. Stop a model manually from the Local Models panel "
                                 "first, then try again, or load '{}' manually from there if you're confident it's "
                                 "still worth trying.",
                                 name, refusal->reason, entry->display_label));
  }
  admission::AdmissionReservation reservation = std::move(std::get<admission::AdmissionReservation>(admitted));
  log("info", fmt::format("Auto-loading '{}' ({}) for an incoming request \u2014 no one clicked Load", name,
                          entry->display_label));

  // Whether Vadud1's pick was resident before this load.
  bool was_already_resident = false;
  if (vadud1_flag) {
    auto resident = co_await ops.any_resident(ctx);
    was_already_resident = resident && resident->id == entry->id;
  }

  // Start, and wait at most the auto-load wait for the start to come back.
  const engine::InstanceStatus before = co_await ops.runtime->status(ctx, entry->id);
  waiters.bind(entry->id,
               before.state == settings::ServerState::stopped || before.state == settings::ServerState::failed);
  const std::uint64_t wait_secs = in.settings.autoload_wait_secs;
  const bool in_time =
      co_await engine::start_or_drop_within(ctx, *ops.runtime, entry->id, std::chrono::seconds(wait_secs));
  if (!in_time) {
    if (waiters.unbind_after_timeout(entry->id)) {
      log("warn", fmt::format("'{}' didn't finish loading within {}s \u2014 stopping the half-started attempt so it "
                              "doesn't stay wedged",
                              name, wait_secs));
      co_await ops.runtime->stop(ctx, entry->id);
    }
    co_return refuse("error", fmt::format("'{}' didn't finish loading within {}s \u2014 check the Local Models panel "
                                          "for its real status and try again once it's ready.",
                                          name, wait_secs));
  }
  waiters.unbind(entry->id);

  // The running instance now accounts for its memory.
  if (same_engine_guard) same_engine_guard.unlock();
  reservation.hold.release();
  const platform::MachineProfile facts = co_await platform::machine_profile(*ctx.services.machine);
  engine::spawn_config_advisor::log_observation(
      *ctx.log, engine::spawn_config_advisor::observe(facts, entry->id, entry->display_label));

  // Vadud1 takes ownership of what it loaded.
  if (vadud1_flag) {
    co_await residency::vadud1_adopt_ownership_after_client_auto_load(
        ctx, in.scheme, name, entry->id, engine == context::EngineId::Mlx, was_already_resident);
  }

  // The start came back: the model must be running now.
  const engine::InstanceStatus after = co_await ops.runtime->status(ctx, entry->id);
  if (after.state != settings::ServerState::running) {
    co_return refuse("error", after.error ? *after.error
                                          : fmt::format("'{}' failed to load \u2014 check the Local Models panel for "
                                                        "the real error.",
                                                        name));
  }

  // Dispatch to the row the load produced.
  std::vector<models::Model> running = co_await ops.runtime->running_models(ctx);
  for (auto& row : running) {
    if (engine::scheme_field(row, in.scheme) != name || ctx.state->is_disabled(row.claude_alias)) continue;
    engine::DispatchArgs args{std::move(row), in.settings, name, std::move(in.candidates), ctx, in.facts, in.request};
    co_return co_await dispatch_to_engine(*ops.runtime, args);
  }
  co_return refuse("error", fmt::format("'{}' loaded but didn't resolve as a real dispatchable model afterward \u2014 "
                                        "this should be unreachable, try again",
                                        name));
}

}  // namespace zv::endpoints
