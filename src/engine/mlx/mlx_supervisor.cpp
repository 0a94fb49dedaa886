#include "engine/mlx/mlx_supervisor.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "admission/admission_services.hpp"
#include "admission/load_admission.hpp"
#include "admission/residency_rules.hpp"
#include "async/blocking_pool.hpp"
#include "async/cancellation.hpp"
#include "async/clock_timer.hpp"
#include "calibration/calibrator.hpp"
#include "context/app_ctx.hpp"
#include "disk/cache_caps.hpp"
#include "engine/child_registry.hpp"
#include "engine/engine_ownership.hpp"
#include "engine/local_engine.hpp"
#include "engine/loopback_http.hpp"
#include "engine/orphan_sweep.hpp"
#include "engine/ports.hpp"
#include "engine/shared_start.hpp"
#include "log/log.hpp"
#include "platform/machine_probe.hpp"
#include "platform/process_table.hpp"
#include "residency/vadud1_ownership.hpp"
#include "state/app_state.hpp"
#include "util/utf8.hpp"

namespace zv::engine::mlx {

namespace asio = boost::asio;
using settings::ServerState;

// ------------------------------------------------------------------------------------------------ orphans

asio::awaitable<void> reconcile_orphan_against_mlx_vlm_port(std::shared_ptr<context::AppCtx> ctx, std::uint16_t port) {
  if (!port_already_in_use(port)) co_return;
  const auto pid = platform::find_pid_listening_on(port);
  auto warn = [&](std::string_view status, std::string text, bool alert) {
    ctx->log->push(log::LogCategory::MlxServer, status, text);
    if (alert)
      ctx->orphan_alerts->push({std::string(log::kOrphanEngineMlx), port, std::move(text), ctx->clock->now_unix_ms()});
  };
  if (!pid) {
    warn("error",
         fmt::format("Port {} is in Zorvane's MLX model port range and something is listening on it, but its OS "
                     "process id could not be determined, so Zorvane could not identify it or act on it. It may be an "
                     "orphaned Zorvane model process still holding memory, or it may be unrelated software \u2014 "
                     "Zorvane cannot tell, and has left it alone. Zorvane will use a different port. Check `sudo "
                     "ss -ltnp` if you want to know what it is.",
                     port),
         true);
    co_return;
  }
  // Read before the identity: the kill reaches the process that was judged, not one that took its PID since.
  const auto started = platform::process_start_ticks(*pid);
  const auto identity = read_process_identity(*pid);
  if (identity && is_own_engine_process(*identity, ctx->app_data_dir, ::getuid())) {
    kill_judged_orphan(fmt::format("mlx_vlm_orphan:{}", port), *pid, started);
    const auto served = model_id_from_engine_command_line(identity->command_line);
    warn("warn",
         fmt::format("Found and terminated an orphaned MLX model process{} on port {} left running from a previous "
                     "gateway restart or crash \u2014 starting clean.",
                     served ? fmt::format(" (was serving '{}')", *served) : std::string(), port),
         false);
    co_return;
  }
  std::string running;
  if (identity) running = fmt::format(" (running `{}`)", util::first_chars(identity->command_line, 120));
  warn("warn",
       fmt::format("Port {} is in Zorvane's MLX model port range but is held by a process Zorvane did not start{} "
                   "\u2014 it was left untouched. Zorvane will use a different port. If this is a leftover Zorvane "
                   "process, quit it manually.",
                   port, running),
       true);
}

asio::awaitable<void> reconcile_orphans_at_startup(std::shared_ptr<context::AppCtx> ctx,
                                                   std::shared_ptr<MlxServerManager> manager) {
  {
    auto guard = co_await manager->create_lock().lock();
    // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
    auto collecting = ports_of_running_children(manager->all_instances());
    const auto own = co_await std::move(collecting);
    PortCheck check = [ctx](std::uint16_t port) { return reconcile_orphan_against_mlx_vlm_port(ctx, port); };
    auto checking =
        check_block_ports_at_once(ctx->executor, manager->options().port_block_start, own, std::move(check));
    co_await std::move(checking);
  }
  harden_apc_cache_permissions(ctx->app_data_dir, *ctx->log);
}

// ------------------------------------------------------------------------------------------------ supervisor

namespace {

constexpr std::uint32_t kRestartAfterFailures = 3;
constexpr auto kStuckStartLimit = std::chrono::seconds(600);
constexpr std::string_view kQueueFullMarker = "APC disk write queue full";

void supervisor_log(context::AppCtx& ctx, std::string_view status, std::string text, std::string_view model = {}) {
  ctx.log->append({.category = log::LogCategory::MlxHealthSupervisor,
                   .status = status,
                   .summary = std::move(text),
                   .backend = "mlx",
                   .real_model = model});
}

asio::awaitable<void> confirm_dflash_engagement(MlxServerManager& manager) {
  for (const auto& instance : manager.all_instances()) {
    const auto status = instance->status();
    if (status.state != ServerState::running || !status.voduredova ||
        status.voduredova->dflash_runtime_engaged != false) {
      continue;
    }
    auto asking = fetch_dflash_metrics_json(status.mlx_vlm_port.value_or(0), instance->api_key());
    auto metrics = co_await std::move(asking);
    if (metrics && dflash_runtime_engaged_from_metrics(*metrics)) {
      instance->confirm_dflash_runtime_engagement(status.load_generation);
    }
  }
}

asio::awaitable<void> enforce_prefix_cache_cap(context::AppCtx& ctx, SupervisorMemory& memory) {
  auto stamp = memory.apc_last_seen;
  auto sweep = [dir = ctx.app_data_dir, stamp]() mutable {
    auto result = disk::enforce_apc_disk_cap_if_changed(dir, kPrefixCacheCeilingBytes, stamp);
    return std::pair{std::move(result), stamp};
  };
  auto swept = co_await async::on_blocking_pool(ctx.blocking_executor, std::move(sweep));
  memory.apc_last_seen = swept.second;
  if (!swept.first) {
    ctx.log->push(log::LogCategory::MlxServer, "warn",
                  fmt::format("Couldn't enforce the MLX prefix-cache disk limit: {}", swept.first.error()));
    co_return;
  }
  if (swept.first->freed_bytes == 0) co_return;
  constexpr double kGiB = 1ULL << 30;
  ctx.log->push(log::LogCategory::MlxServer, "warn",
                fmt::format("MLX prefix cache passed its {:.1f} GiB limit during this session \u2014 reclaimed {:.1f} "
                            "GiB by removing the oldest cached prefixes.",
                            static_cast<double>(swept.first->cap_bytes) / kGiB,
                            static_cast<double>(swept.first->freed_bytes) / kGiB));
}

// Warns once when the engine's stderr reports a dropped prefix-cache snapshot among the lines not read before.
void check_queue_full(context::AppCtx& ctx, MlxServerManager& manager, const std::string& model_id,
                      SupervisorMemory& memory) {
  auto tail = manager.stderr_tail(model_id);
  if (!tail) return;
  auto [lines, sequence] = tail->snapshot_with_sequence();
  auto& seen = memory.stderr_lines_seen[model_id];
  const std::uint64_t fresh = std::min<std::uint64_t>(sequence - std::min(seen, sequence), lines.size());
  for (std::size_t i = lines.size() - fresh; i < lines.size(); ++i) {
    if (lines[i].find(kQueueFullMarker) == std::string::npos) continue;
    supervisor_log(ctx, "warn",
                   fmt::format("MLX server's real disk-backed prefix-cache write queue is full for '{}' \u2014 "
                               "mlx_vlm.server's own bounded background writer couldn't keep up, so one or more "
                               "snapshots were silently dropped (from Zorvane's own perspective, until now). Real "
                               "generation correctness is unaffected \u2014 a dropped snapshot only means a future "
                               "restart won't restore that one conversation's disk-cached prefix, forcing a cold "
                               "re-prefill for it instead \u2014 but sustained drops mean the disk tier isn't keeping "
                               "up with real request volume.",
                               model_id));
    break;
  }
  seen = sequence;
}

// Requests in flight on the model's admission key, or a calibration running on it.
bool busy(context::AppCtx& ctx, const models::MlxModelSpec& spec) {
  const bool in_flight =
      ctx.services.admission && ctx.services.admission->admission.in_flight_count("models/" + spec.dir_name) > 0;
  return in_flight || (ctx.mlx_calibrator && ctx.mlx_calibrator->is_calibrating(spec.id));
}

// True when the model was unloaded for idleness.
asio::awaitable<bool> unload_if_idle(context::AppCtx& ctx, MlxServerManager& manager, const models::MlxModelSpec& spec,
                                     const ServerStatus& status) {
  if (!admission::reload_path_exists(ctx, spec.claude_alias)) co_return false;
  const auto idle_unload_secs = ctx.state->get_guard_settings().idle_unload_secs;
  auto idle =
      admission::idle_unload_reason(ctx, idle_unload_secs, spec.claude_alias, busy(ctx, spec), status.running_since);
  if (!idle) co_return false;
  std::uint64_t grace = 0;
  if (__builtin_mul_overflow(idle_unload_secs, std::uint64_t{4}, &grace)) grace = ~std::uint64_t{0};
  if (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle->idle).count()) < grace) {
    const auto available = co_await ctx.services.machine->available_memory_bytes();
    if (available && *available >= required_bytes(spec)) co_return false;
  }
  if (busy(ctx, spec)) {
    supervisor_log(ctx, "info",
                   fmt::format("Idle-unload for '{}' aborted at the last moment \u2014 a real request started "
                               "dispatching to it between the idle check and the stop",
                               spec.claude_alias),
                   spec.claude_alias);
    co_return false;
  }
  supervisor_log(
      ctx, "warn",
      admission::idle_unload_message(context::EngineId::Mlx, spec.id, spec.claude_alias, *idle, idle_unload_secs),
      spec.claude_alias);
  (void)co_await manager.stop_inner(ctx, spec.id, DrafterSuspensionOnStop::clear);
  residency::release_vadud1_auto_pin(ctx, spec.claude_alias);
  co_return true;
}

// Vadud1's pick was disabled: its model is freed on its engine and the pick cleared.
asio::awaitable<void> vadud1_reclaim_if_active_pick_disabled(context::AppCtx& ctx, MlxServerManager& manager) {
  const auto vadud1 = ctx.state->get_vadud1_state();
  if (!vadud1.active_engine || !vadud1.active_claude_alias || !vadud1.owned_local_model_id ||
      !ctx.state->is_disabled(*vadud1.active_claude_alias)) {
    co_return;
  }
  const std::string& alias = *vadud1.active_claude_alias;
  const std::string& model_id = *vadud1.owned_local_model_id;
  const bool mlx = *vadud1.active_engine == state::Vadud1Engine::mlx;
  const auto engine = mlx ? context::EngineId::Mlx : context::EngineId::LlamaCpp;
  // A start of the model under way is left to end, and the pick to a later round: the Disable waits for that start
  // and stops what it brought up, telling its callers why, unless an Enable takes it back meanwhile. A stop now would
  // cut the start off and tell them only that it failed.
  if (ctx.services.engines->of(engine).runtime->starts().busy(model_id)) co_return;
  // The Disable has most often freed the model already: only what runs is stopped, as a Disable stops it (its callers
  // told that it was disabled), so that the Live Log never says a stop found nothing running. Its drafter's
  // suspension ends either way, as with a stop.
  auto freeing = admission::free_disabled_alias(ctx, engine, alias);
  const bool stopped = co_await std::move(freeing);
  if (mlx && !stopped) resume_drafter_after_multimodal(manager, model_id);
  // An Enable since is the last word: the pick stays.
  if (!ctx.state->is_disabled(alias)) co_return;
  residency::vadud1_unpin_old_pick_if_owned(*ctx.state, vadud1);
  ctx.log->append({.category = log::LogCategory::Vadud1,
                   .status = "warn",
                   .summary = fmt::format("Vadud1's active model '{}' was disabled \u2014 stopped and cleared "
                                          "automatically so it doesn't stay resident with nothing routing to it.",
                                          alias),
                   .real_model = alias});
  state::Vadud1State cleared;
  cleared.last_switch_error = "the active model was disabled";
  (void)ctx.state->set_vadud1_state(std::move(cleared));
}

asio::awaitable<void> restart_after_failed_health(context::AppCtx& ctx, MlxServerManager& manager,
                                                  const models::MlxModelSpec& spec) {
  const auto limit = std::max<std::uint64_t>(ctx.state->get_guard_settings().autoload_wait_secs, 1);
  // One bound over the wait for the model's claim, the engine's lock and the restart itself.
  const auto deadline = ctx.clock->now_monotonic() + std::chrono::seconds(limit);
  const auto time_left = [&] { return zv::time_left(*ctx.clock, deadline); };
  // The restart is the model's start for a request that asks for it meanwhile, and joins one under way.
  auto entering = manager.starts().enter(spec.id, ctx.clock, deadline);
  auto entered = co_await std::move(entering);
  if (!entered) co_return;
  auto& place = *entered;
  if (place.joined()) {
    auto waiting = place.wait_within(ctx.clock, time_left());
    (void)co_await std::move(waiting);
    co_return;
  }
  if (place.note()) co_return;
  StartHolds holds;
  auto locking = manager.auto_load_lock().lock_until(ctx.clock, deadline);
  auto engine_lock = co_await std::move(locking);
  if (!engine_lock) co_return;
  holds.engine_lock = std::move(*engine_lock);
  // Loads admitted meanwhile count the restarting model's memory.
  auto reserving = ctx.services.load_admission->reserve(required_bytes(spec));
  auto reservation = co_await std::move(reserving);
  holds.reservation = std::move(reservation.hold);
  // The restart keeps a drafter suspension: a model restarted within its window keeps serving images itself.
  (void)co_await manager.stop_inner(ctx, spec.id, DrafterSuspensionOnStop::keep);
  auto executor = co_await asio::this_coro::executor;
  const auto tuning = ctx.state->get_mlx_tuning();
  auto starting = start_keeping(manager.start(ctx, spec, tuning), std::move(holds));
  auto running = place.run_within(executor, std::move(starting), ctx.clock, time_left());
  const StartWait waited = co_await std::move(running);
  if (waited != StartWait::dropped) co_return;
  co_await ctx.services.engines->mlx.runtime->end_dropped_start(ctx, spec.id);
  resume_drafter_after_multimodal(manager, spec.id);
  supervisor_log(
      ctx, "error",
      fmt::format("Auto-restart for '{}' didn't finish within {}s \u2014 stopped it to clear the half-started "
                  "state; the next health tick will see it fully Stopped, not silently wedged.",
                  spec.id, limit));
}

}  // namespace

asio::awaitable<void> supervisor_tick(context::AppCtx& ctx, MlxServerManager& manager, SupervisorMemory& memory) {
  auto statuses = co_await manager.status_all();
  std::set<std::string> running;
  for (const auto& status : statuses) {
    if (status.state == ServerState::running && status.model_id) running.insert(*status.model_id);
  }
  std::erase_if(memory.health_failures, [&](const auto& entry) { return !running.contains(entry.first); });
  std::erase_if(memory.stderr_lines_seen, [&](const auto& entry) { return !running.contains(entry.first); });
  co_await confirm_dflash_engagement(manager);
  co_await enforce_prefix_cache_cap(ctx, memory);
  const auto now = manager.options().clock->now_monotonic();
  auto forget = [&](const std::string& id) {
    memory.health_failures.erase(id);
    memory.stderr_lines_seen.erase(id);
  };
  for (const auto& status : statuses) {
    if (!status.model_id) continue;
    const auto& model_id = *status.model_id;
    if (status.state == ServerState::starting && status.starting_since) {
      if (now - *status.starting_since <= kStuckStartLimit) continue;
      supervisor_log(ctx, "error",
                     fmt::format("MLX server for '{}' has been stuck in Starting for over {}s with no progress \u2014 "
                                 "force-stopping the wedged attempt",
                                 model_id, 600));
      // A start in progress holds the process lock: its child is killed, which ends its readiness wait.
      if (auto instance = manager.find_instance(model_id); instance && instance->process_lock().is_locked()) {
        instance->child_slot()->kill_recorded();
      }
      (void)co_await manager.stop_inner(ctx, model_id, DrafterSuspensionOnStop::clear);
      continue;
    }
    if (status.state != ServerState::running) continue;
    const auto* spec = models::mlx_catalog::find_spec(model_id);
    if (spec == nullptr) {
      supervisor_log(ctx, "error",
                     fmt::format("MLX server is Running for '{}', but it's no longer a real catalog entry \u2014 "
                                 "skipping all health/idle-unload/disabled checks for it this tick",
                                 model_id));
      continue;
    }
    if (ctx.state->is_disabled(spec->claude_alias)) {
      supervisor_log(
          ctx, "warn",
          fmt::format("Freeing the {} server process for '{}' ({}) \u2014 its alias is disabled, so the underlying "
                      "process is freed within a bounded time rather than left resident, holding memory with "
                      "nothing routing to it",
                      "MLX", model_id, spec->claude_alias),
          spec->claude_alias);
      (void)co_await manager.stop_inner(ctx, model_id, DrafterSuspensionOnStop::clear);
      forget(model_id);
      continue;
    }
    if (co_await unload_if_idle(ctx, manager, *spec, status)) {
      forget(model_id);
      continue;
    }
    check_queue_full(ctx, manager, model_id, memory);
    if (!status.mlx_vlm_port) continue;
    if (co_await probe_health(*status.mlx_vlm_port, std::chrono::seconds(5))) {
      memory.health_failures.erase(model_id);
      continue;
    }
    const auto count = ++memory.health_failures[model_id];
    supervisor_log(ctx, "warn",
                   fmt::format("MLX server for '{}' health check failed for {} ({}/{} consecutive)", model_id,
                               "mlx_vlm.server", count, kRestartAfterFailures));
    if (count < kRestartAfterFailures) continue;
    supervisor_log(ctx, "error",
                   fmt::format("MLX server for '{}' failed {} consecutive /health checks (~{}s unresponsive) \u2014 "
                               "auto-restarting",
                               spec->display_name, count, 15 * count));
    co_await restart_after_failed_health(ctx, manager, *spec);
    forget(model_id);
  }
  co_await vadud1_reclaim_if_active_pick_disabled(ctx, manager);
}

asio::awaitable<void> mlx_health_supervisor(std::shared_ptr<context::AppCtx> ctx,
                                            std::shared_ptr<MlxServerManager> manager) {
  SupervisorMemory memory;
  auto ticking = run_every_tick(manager->options().clock, manager->options().supervisor_tick,
                                [&] { return supervisor_tick(*ctx, *manager, memory); });
  co_await std::move(ticking);
}

}  // namespace zv::engine::mlx
