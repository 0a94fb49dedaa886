#include "endpoints/auto_load.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admission/admission_services.hpp"
#include "admission/load_admission.hpp"
#include "async/async_mutex.hpp"
#include "context/app_ctx.hpp"
#include "endpoints/dispatch_preparation.hpp"
#include "engine/shared_start.hpp"
#include "engine/spawn_config_advisor.hpp"
#include "engine/support_only.hpp"
#include "log/log.hpp"
#include "platform/machine_probe.hpp"
#include "platform/system_resources.hpp"
#include "residency/vadud1_ownership.hpp"
#include "state/app_state.hpp"

namespace zv::endpoints {

namespace asio = boost::asio;

namespace {

// The running row that the name names, if any.
std::optional<models::Model> served_row(std::vector<models::Model> running, engine::NameScheme scheme,
                                        std::string_view name) {
  for (auto& row : running) {
    if (engine::scheme_field(row, scheme) == name) return std::move(row);
  }
  return std::nullopt;
}

// What a request is told when the model it waited for came up and was gone again before the request could be sent
// to it, with no stop on purpose to blame.
std::string stopped_after_loading_text(std::string_view name) {
  return fmt::format(
      "'{}' finished loading but stopped again before this request could be sent to it \u2014 check the Local Models "
      "panel and the Live Log for why, then retry.",
      name);
}

// Whether a start of the model that the name resolves to on this engine has begun.
bool start_under_way(const engine::LocalEngineOps& ops, engine::NameScheme scheme, std::string_view name) {
  const auto entry = ops.resolve_catalog_entry(scheme, name);
  return entry && ops.runtime->starts().busy(entry->id);
}

}  // namespace

asio::awaitable<engine::PipelineOutcome> AutoLoader::auto_load_and_dispatch(context::EngineId engine,
                                                                            AutoLoadInputs& in) {
  context::AppCtx& ctx = in.ctx;
  const engine::EngineSet& engines = *ctx.services.engines;
  const engine::LocalEngineOps& ops = engines.of(engine);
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
  const auto auto_load_off = [&] {
    return refuse("warn", fmt::format("Auto-load is off, so Zorvane will not start a model on your behalf \u2014 "
                                      "open the Local Models panel and load '{}' yourself, then retry. This is "
                                      "deliberate: several large models loading at once can exhaust memory on your "
                                      "machine.",
                                      name));
  };

  // Auto-load must be switched on (Vadud1's pick follows Vadud1's own switch). A model that is loading anyway (a
  // Load, another request's load, the engine's own restart) starts nothing on the user's behalf: the request joins
  // that load whatever the switch says.
  const bool may_start = vadud1_flag || in.settings.autoload_enabled;
  if (!may_start && !start_under_way(ops, in.scheme, name)) co_return auto_load_off();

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
  const auto not_set_up = [&] { return refuse("error", engine::not_downloaded_text(name, entry->display_label)); };
  if (!ops.is_provisioned(ctx, entry->id)) co_return not_set_up();

  // A Delete of the model's files is under way: the request is told at once rather than after it.
  if (engine::being_deleted(ops.runtime->starts(), entry->id)) {
    co_return refuse("error", engine::being_deleted_request_text(name, entry->display_label));
  }

  // A start of the model under way (another request's, a Load, a switch, a restart) is joined: this request waits
  // for it within its own bound and reserves, evicts and locks nothing a second time. Otherwise this request holds
  // the model's claim while it decides, and its start keeps what the load holds until it ends.
  const std::uint64_t wait_secs = in.settings.autoload_wait_secs;
  // One bound over everything the request waits for before it is served: another caller's claim, the engine's lock
  // and the start itself.
  const auto deadline = ctx.clock->now_monotonic() + std::chrono::seconds(wait_secs);
  const auto time_left = [&] { return zv::time_left(*ctx.clock, deadline); };
  const auto past_its_bound = [&] { return refuse("error", engine::not_loaded_within_text(name, wait_secs)); };
  // Until the model runs: a start that ends with it stopped while another start of it has begun (a turn's restart of
  // the model the moment it came up) is followed by a wait for that start, as the turns that meet it wait.
  std::optional<models::Model> served;
  while (!served) {
    auto entering = ops.runtime->starts().enter(entry->id, ctx.clock, deadline);
    std::optional<async::SharedFlights::Entry> entered = co_await std::move(entering);
    if (!entered) co_return past_its_bound();
    async::SharedFlights::Entry& place = *entered;
    // The model was stopped on purpose (a Stop, a Vadud1 switch, a Disable) while this request waited for its claim.
    if (!place.joined() && place.note()) co_return refuse("error", *place.note());
    engine::StartWait waited = engine::StartWait::finished;
    bool was_already_resident = false;
    if (place.joined()) {
      auto waiting = place.wait_within(ctx.clock, time_left());
      waited = co_await std::move(waiting);
    } else if (!may_start) {
      // The load ended before this request could join it: what runs now is served, nothing is started.
      place.release_claim();
      auto reading = ops.runtime->status(ctx, entry->id);
      if ((co_await std::move(reading)).state != settings::ServerState::running) co_return auto_load_off();
    } else {
      // A Delete holds the model's claim while it removes the files: the files are looked at again once it is ours.
      if (!ops.is_provisioned(ctx, entry->id)) co_return not_set_up();

      // Vadud1 starts its pick only on an empty machine.
      std::uint64_t reserved = 0;
      if (vadud1_flag) reserved = co_await engine::total_reserved_ram_bytes(ctx, engines, entry->id);
      if (reserved != 0) {
        co_return refuse("warn",
                         "Vadud1 auto-load only starts a model when nothing else is currently loaded. Stop the running "
                         "model from the Local Models panel, or load Vadud1's model manually.");
      }

      // One MLX model at a time: the engine's lock also waits for its own restarts, during which the model restarting
      // is not resident yet. The start keeps the lock until it ends.
      engine::StartHolds holds;
      if (engine == context::EngineId::Mlx) {
        if (async::AsyncMutex* lock = ops.runtime->auto_load_lock()) {
          auto locking = lock->lock_until(ctx.clock, deadline);
          auto locked = co_await std::move(locking);
          if (!locked) co_return past_its_bound();
          holds.engine_lock = std::move(*locked);
        }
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
      auto admitted = co_await ctx.services.load_admission->admit(ctx, entry->id, entry->display_label,
                                                                  entry->memory_bytes, engine);
      if (auto* refusal = std::get_if<admission::AdmissionRefusal>(&admitted)) {
        co_return refuse(
            refusal->is_error ? "error" : "warn",
            fmt::format("'{}' won't auto-load \u2014 {}. Stop a model manually from the Local Models panel "
                        "first, then try again, or load '{}' manually from there if you're confident it's "
                        "still worth trying.",
                        name, refusal->reason, entry->display_label));
      }
      holds.reservation = std::move(std::get<admission::AdmissionReservation>(admitted).hold);
      log("info", fmt::format("Auto-loading '{}' ({}) for an incoming request \u2014 no one clicked Load", name,
                              entry->display_label));

      // Whether Vadud1's pick was resident before this load.
      if (vadud1_flag) {
        auto resident = co_await ops.any_resident(ctx);
        was_already_resident = resident && resident->id == entry->id;
      }

      auto executor = co_await asio::this_coro::executor;
      auto starting = engine::start_keeping(ops.runtime->start(ctx, entry->id), std::move(holds));
      waited = co_await place.run_within(executor, std::move(starting), ctx.clock, time_left());
    }
    if (waited != engine::StartWait::finished) {
      // A start that other callers still wait for goes on; one this request was the last to wait for was dropped.
      if (waited == engine::StartWait::dropped) {
        log("warn", engine::half_started_stop_line(name, engine::start_ran_secs(*ctx.clock, place, wait_secs)));
        co_await ops.runtime->end_dropped_start(ctx, entry->id);
      }
      co_return past_its_bound();
    }

    // The model was stopped on purpose as it loaded (a Stop, a Vadud1 switch): the request is told so.
    if (place.note()) co_return refuse("error", *place.note());

    // The start this request ran is over: what it held is let go, and the advisor sees the machine it loaded on.
    if (!place.joined() && may_start) {
      const platform::MachineProfile facts = co_await platform::machine_profile(*ctx.services.machine);
      engine::spawn_config_advisor::log_observation(
          *ctx.log, engine::spawn_config_advisor::observe(facts, entry->id, entry->display_label));

      // Vadud1 takes ownership of what it loaded.
      if (vadud1_flag) {
        co_await residency::vadud1_adopt_ownership_after_client_auto_load(
            ctx, in.scheme, name, entry->id, engine == context::EngineId::Mlx, was_already_resident);
      }
    }

    // The start came back: the model must be running now, or be starting again for another caller.
    const engine::InstanceStatus after = co_await ops.runtime->status(ctx, entry->id);
    if (after.state == settings::ServerState::running) {
      // The row the load produced, read while this request is still at the model: a stop of it on purpose since then
      // (a Disable sent the moment it came up, say) is told by its note.
      auto listing = ops.runtime->running_models(ctx);
      served = served_row(co_await std::move(listing), in.scheme, name);
      if (auto note = place.note()) co_return refuse("error", *note);
      if (!served) co_return refuse("error", stopped_after_loading_text(name));
      if (const auto disabled = ctx.state->disabled_entry(served->claude_alias)) {
        co_return refuse("error", disabled->reason == state::DisableReason::manual
                                      ? engine::disabled_while_loading_note(entry->display_label)
                                      : disabled_model_message(disabled->reason, served->claude_alias));
      }
      break;
    }
    // Stopped on purpose since this request last looked (a Disable the moment the model came up, say): its note is
    // the reason, not a failure of the start.
    if (auto note = place.note()) co_return refuse("error", *note);
    if (after.state != settings::ServerState::failed && ops.runtime->starts().busy(entry->id)) continue;
    co_return refuse("error", after.error ? *after.error : engine::failed_to_load_text(name));
  }

  engine::DispatchArgs args{std::move(*served), in.settings, name, std::move(in.candidates), ctx, in.facts, in.request};
  co_return co_await dispatch_to_engine(*ops.runtime, args);
}

}  // namespace zv::endpoints
