/*
 * Runs a periodic loop that turns machine readings into log lines and, under critical memory
 * pressure, into the stop of one model. Each pass reads the thermal state, then the pressure
 * level, and goes on to eviction only when that level is critical. Log lines follow changes
 * against the remembered readings, whereas eviction follows the level itself and repeats while it
 * lasts, limited by the spacing. The loop holds the application context only during a pass, so it
 * ends once the context is gone.
 */
#include "residency/pressure_monitor.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "async/clock_timer.hpp"
#include "context/app_ctx.hpp"
#include "log/log.hpp"
#include "platform/machine_probe.hpp"
#include "residency/memory_admission.hpp"

namespace zv::residency {

namespace asio = boost::asio;
using platform::MemoryPressureLevel;
using platform::ThermalState;

namespace {

void log_line(context::AppCtx& ctx, log::LogCategory category, std::string_view status, std::string summary,
              bool critical = false, std::string_view backend = {}, std::string_view real_model = {}) {
  ctx.log->append({.category = category,
                   .status = status,
                   .summary = std::move(summary),
                   .backend = backend,
                   .real_model = real_model,
                   .critical = critical});
}

}  // namespace

// Compares with the last known state. A missing reading leaves that state as it was, and the first
// reading is stored without a line, even if it is critical.
void PressureMonitor::thermal_step(context::AppCtx& ctx) {
  const std::optional<ThermalState> state = ctx.services.machine->thermal_state();
  if (!state) return;
  if (last_thermal_ && *state != *last_thermal_) {
    if (*state == ThermalState::critical) {
      log_line(ctx, log::LogCategory::Thermal, "warn",
               "Thermal pressure is now critical (OS-reported) \u2014 the system is slowed until the chip cools. "
               "Normal, nothing to fix.");
    } else if (*state == ThermalState::nominal) {
      // Reached for a rise out of nominal that stops short of critical. Moves between the states
      // in between, or from critical down to one of them, write nothing.
      log_line(ctx, log::LogCategory::Thermal, "info",
               "Thermal pressure has eased \u2014 output speed recovers as the chip cools.");
    } else if (*last_thermal_ == ThermalState::nominal) {
      log_line(ctx, log::LogCategory::Thermal, "warn",
               "Thermal pressure is now high (OS-reported) \u2014 output speed runs below its cool figure until the "
               "chip cools. Normal, nothing to fix.");
    }
  }
  last_thermal_ = state;
}

// Returns the level on every successful reading, changed or not, since the caller acts on the
// level and not on the change.
asio::awaitable<std::optional<MemoryPressureLevel>> PressureMonitor::pressure_step(context::AppCtx& ctx) {
  const std::optional<MemoryPressureLevel> level = co_await ctx.services.machine->memory_pressure();
  if (!level) {
    if (!unavailable_warned_) {
      log_line(ctx, log::LogCategory::MemoryPressure, "warn",
               "This machine's real memory-pressure signal is unavailable (the OS query failed or returned nothing "
               "usable) \u2014 Zorvane's proactive CRITICAL-tier eviction protection is inactive; the OS's own "
               "reclaimer remains the only backstop until this signal returns.");
      // One warning per outage: the flag silences later failed readings until a good one clears
      // it. `last_pressure_` is kept meanwhile, so the same level after the gap is not logged
      // again.
      unavailable_warned_ = true;
    }
    co_return std::nullopt;
  }
  unavailable_warned_ = false;
  // The first reading differs from the empty optional, so a start under pressure is logged at
  // once; a first reading of normal is kept silent by the check in its case.
  if (level != last_pressure_) {
    switch (*level) {
      case MemoryPressureLevel::critical:
        log_line(ctx, log::LogCategory::MemoryPressure, "error",
                 "This machine's real memory pressure just rose to CRITICAL (OS-reported) \u2014 Zorvane will "
                 "voluntarily free its least-valuable resident model now, before the OS is forced to intervene itself.",
                 true);
        break;
      case MemoryPressureLevel::warn:
        log_line(ctx, log::LogCategory::MemoryPressure, "warn",
                 "This machine's real memory pressure just rose to WARN (OS-reported, not just Zorvane's own RAM "
                 "math) \u2014 no action taken yet, but a resident model may be evicted soon if pressure keeps "
                 "rising.");
        break;
      case MemoryPressureLevel::normal:
        if (last_pressure_) {
          log_line(ctx, log::LogCategory::MemoryPressure, "info",
                   "This machine's real memory pressure is back to Normal.");
        }
        break;
    }
  }
  last_pressure_ = level;
  co_return level;
}

asio::awaitable<void> PressureMonitor::critical_step(context::AppCtx& ctx) {
  const auto now = ctx.clock->now_monotonic();
  // The cast drops fractions: 29.9 s counts as 29 and still waits, 30 s goes ahead. Without a
  // confirmed stop so far there is no wait.
  if (last_critical_eviction_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *last_critical_eviction_) < kCriticalEvictionSpacing) {
    co_return;
  }
  const std::vector<EvictionCandidate> candidates = co_await all_evictable_local_candidates(ctx, inputs_);
  if (candidates.empty()) co_return;
  const auto [index, score] = pick_eviction_candidate(ctx, inputs_, candidates);
  const EvictionCandidate& victim = candidates[index];
  // Asked again because the list was gathered by an awaited call. Skipping leaves the spacing
  // untouched, so the next pass can try at once.
  if (!eviction_candidate_is_eligible(ctx, inputs_, victim)) {
    log_line(ctx, log::LogCategory::MemoryPressure, "info",
             fmt::format("Skipped freeing '{}' for this CRITICAL-pressure tick \u2014 it became busy or pinned between "
                         "the eligibility check and the stop; will re-evaluate next tick",
                         victim.display_name));
    co_return;
  }
  // The pick takes the lowest total, so a victim carrying the penalty means that no other
  // candidate scored lower.
  const std::string_view grace =
      score.recency_penalty > 0
          ? " This model was still within its own idle-unload grace window (i.e. plausibly mid-conversation, just "
            "between turns) \u2014 it was freed anyway only because no more-idle candidate was available."
          : "";
  log_line(ctx, log::LogCategory::MemoryPressure, "error",
           fmt::format("Real system-wide memory pressure hit CRITICAL \u2014 voluntarily freeing '{}' now rather than "
                       "waiting for the OS to force it. Its next request will pay a real, deferred cost: a {} "
                       "re-prefill, est. +{:.0f}s, because a KV-slot restore does not avoid a full re-prefill "
                       "(measured, not assumed).{}",
                       victim.display_name, score.reprefill_basis.describe(), score.reprefill_secs, grace),
           false, context::engine_log_name(victim.engine), victim.claude_alias);
  // The clock is read afresh because the stop itself takes time, and the spacing runs from its
  // end. An unconfirmed stop records nothing, so the next critical pass may try again.
  if (co_await stop_and_confirm(ctx, victim)) last_critical_eviction_ = ctx.clock->now_monotonic();
}

asio::awaitable<void> PressureMonitor::pass(context::AppCtx& ctx) {
  thermal_step(ctx);
  const std::optional<MemoryPressureLevel> level = co_await pressure_step(ctx);
  if (level == MemoryPressureLevel::critical) co_await critical_step(ctx);
}

namespace {

// Takes the context weakly: a strong pointer in this endless loop would keep the context alive for
// good.
asio::awaitable<void> run_monitor(std::weak_ptr<context::AppCtx> weak_ctx, ResidencyInputs inputs) {
  PressureMonitor monitor(std::move(inputs));
  // Owned separately, since the timer and the next deadline need the clock while the context is
  // not held.
  std::shared_ptr<const Clock> clock;
  {
    auto ctx = weak_ctx.lock();
    if (!ctx) co_return;
    clock = ctx->clock;
  }
  async::ClockTimer timer(co_await asio::this_coro::executor, clock);
  for (;;) {
    // Counted from the end of the previous pass, so passes neither overlap nor pile up after a
    // slow stop. The first one comes a full period after the start.
    timer.expires_at(clock->now_monotonic() + kMonitorPeriod);
    if (!co_await timer.wait()) co_return;
    auto ctx = weak_ctx.lock();
    if (!ctx) co_return;
    // A failed pass is logged and the loop goes on; an exception leaving here would end the
    // monitoring.
    try {
      co_await monitor.pass(*ctx);
    } catch (const std::exception& e) {
      ctx->log->push(log::LogCategory::MemoryPressure, "error",
                     fmt::format("The memory-pressure monitor's pass failed: {}", e.what()));
    }
  }
}

}  // namespace

void start_memory_pressure_monitor(const std::shared_ptr<context::AppCtx>& ctx) {
  ResidencyInputs inputs;
  // Copying the inputs copies their shared pointers, so the monitor and the admission score models
  // from the same load times and signals.
  if (auto admission = std::dynamic_pointer_cast<MemoryAdmission>(ctx->services.load_admission)) {
    inputs = admission->inputs();
  } else {
    inputs = {ctx->services.reload_costs,
              service_residency_signals(ctx->services, ctx->llama_calibrator, ctx->mlx_calibrator)};
  }
  asio::co_spawn(ctx->executor, run_monitor(ctx, std::move(inputs)), asio::detached);
}

}  // namespace zv::residency
