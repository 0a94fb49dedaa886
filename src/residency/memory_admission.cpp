/*
 * Decides whether a model load may start: it adds the RAM of the running catalog models to the
 * bytes of loads still pending, then tests that sum plus the new load against a budget and an
 * optional GPU ceiling. An admission holds the pending ledger's lock from the sum until its own
 * bytes are entered, so two decisions cannot both count on the same free memory. When the sum is
 * too large, one running model may be stopped first; the lock is let go before that wait, with the
 * new bytes already entered.
 */
#include "residency/memory_admission.hpp"

#include <fmt/format.h>

#include "context/app_ctx.hpp"
#include "engine/local_engine.hpp"
#include "log/log.hpp"
#include "platform/machine_probe.hpp"
#include "platform/tool_text.hpp"

namespace zv::residency {

namespace asio = boost::asio;

// The 15 % share overtakes the fixed minimum above about 53.3 GB. A total of 64 GB keeps 9.6 GB
// back and leaves 54.4 GB; for 32 GB the share would be only 4.8 GB, so the minimum applies and 24
// GB remain.
std::uint64_t planning_budget(std::uint64_t total_ram_bytes) {
  constexpr std::uint64_t kMinimumHeadroom = 8'000'000'000ULL;
  const std::uint64_t headroom = std::max(platform::saturating_mul(total_ram_bytes, 15) / 100, kMinimumHeadroom);
  // Guards the unsigned subtraction: 6 GB less 8 GB would wrap round to an enormous budget.
  return headroom > total_ram_bytes ? 0 : total_ram_bytes - headroom;
}

asio::awaitable<std::uint64_t> total_reserved_ram_bytes(context::AppCtx& ctx, context::EngineId engine,
                                                        std::string model_id) {
  std::uint64_t total = 0;
  for (const EvictionCandidate& running : co_await running_catalog_models(ctx)) {
    // Engine and id must both match: the same id running on the other engine takes memory of its
    // own and still counts.
    if (running.engine == engine && running.model_id == model_id) continue;
    total = platform::saturating_add(total, running.catalog_ram);
  }
  co_return total;
}

MemoryAdmission::MemoryAdmission(ResidencyInputs inputs) : inputs_(std::move(inputs)) {}

namespace {

double gigabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e9; }

// Both limits are inclusive, and an unknown ceiling sets no limit.
bool within(std::uint64_t total, std::uint64_t budget, std::optional<std::uint64_t> ceiling) {
  return total <= budget && (!ceiling || total <= *ceiling);
}

admission::AdmissionReservation reservation_of(std::uint64_t bytes, async::ScopedRelease hold) {
  return admission::AdmissionReservation{bytes, std::move(hold)};
}

}  // namespace

// Tries three ways in turn: nothing else reserved, fits as things stand, fits after one stop. What
// falls through is refused with the reason that applies. The strings are taken by value because
// the coroutine still reads them after suspending.
asio::awaitable<std::variant<admission::AdmissionReservation, admission::AdmissionRefusal>> MemoryAdmission::admit(
    context::AppCtx& ctx, std::string model_id, std::string display_name, std::uint64_t need,
    context::EngineId engine) {
  async::AsyncMutex::Guard guard = co_await pending_->admission_lock().lock();
  const std::uint64_t reserved =
      platform::saturating_add(co_await total_reserved_ram_bytes(ctx, engine, model_id), pending_->total_bytes());
  // With nothing else running or pending, the load is admitted whatever its size and before total
  // memory is read, so one model can still start where the RAM is unknown.
  if (reserved == 0) co_return reservation_of(need, pending_->reserve(need));

  platform::MachineProbe& machine = *ctx.services.machine;
  const std::optional<std::uint64_t> ram = co_await machine.total_memory_bytes();
  std::optional<std::uint64_t> ceiling;
  if (auto metal = co_await machine.metal_device_info()) ceiling = metal->max_recommended_working_set_size;
  const std::uint64_t budget = ram ? planning_budget(*ram) : 0;
  // Saturating, because a sum that wrapped would look small and pass the budget test.
  const std::uint64_t wanted = platform::saturating_add(reserved, need);
  if (ram && within(wanted, budget, ceiling)) co_return reservation_of(need, pending_->reserve(need));

  // Would stopping the cheapest resident model (never the target itself) make it fit?
  std::vector<EvictionCandidate> candidates = co_await all_evictable_local_candidates(ctx, inputs_);
  // Matches the id alone, unlike the sum above: a copy of the target on the other engine counts as
  // reserved but is not stopped for it.
  std::erase_if(candidates, [&](const EvictionCandidate& c) { return c.model_id == model_id; });
  if (!candidates.empty()) {
    auto [index, score] = pick_eviction_candidate(ctx, inputs_, candidates);
    const EvictionCandidate& victim = candidates[index];
    // With 40 GB reserved, a 25 GB victim and a need of 30 GB, 70 GB becomes 45 GB, which fits a
    // budget of 54.4 GB. Only the picked candidate is tested, and the clamp to 0 keeps the
    // subtraction from wrapping.
    const std::uint64_t after =
        platform::saturating_add(reserved > victim.catalog_ram ? reserved - victim.catalog_ram : 0, need);
    if (ram && within(after, budget, ceiling)) {
      // The candidates came from an awaited call, so the victim may have been pinned or given a
      // request since it was listed; it is asked again right before the stop.
      if (!eviction_candidate_is_eligible(ctx, inputs_, victim)) {
        co_return admission::AdmissionRefusal{
            fmt::format("'{}' looked evictable a moment ago but a real request started dispatching to it just before "
                        "Zorvane could free it, so evicting it now would have broken that in-flight request \u2014 try "
                        "again shortly, or stop a model manually from the Local Models panel",
                        victim.display_name),
            true};
      }
      ctx.log->append(
          {.category = log::LogCategory::Inference,
           .status = "warn",
           .summary = fmt::format(
               "Evicting '{}' from {} to admit '{}' \u2014 together they'd exceed this machine's real planning budget, "
               "so Zorvane is freeing '{}' now instead of overcommitting. Its next request will pay a real, deferred "
               "cost: a {} re-prefill, est. +{:.0f}s, because a KV-slot restore does not avoid a full re-prefill "
               "(measured, not assumed).",
               victim.display_name, context::engine_label(victim.engine), display_name, victim.display_name,
               score.reprefill_basis.describe(), score.reprefill_secs),
           .backend = context::engine_log_name(victim.engine),
           .real_model = victim.claude_alias});
      // The new load keeps its bytes reserved across the stop, so an admission deciding meanwhile counts both the
      // model being stopped and this load: two loads can never overcommit the budget together.
      async::ScopedRelease provisional = pending_->reserve(need);
      // Other admissions can go on deciding while the stop is awaited.
      guard.unlock();
      if (!co_await stop_and_confirm(ctx, victim)) {
        provisional.release();
        co_return admission::AdmissionRefusal{
            fmt::format("Zorvane tried to free '{}' to make room for '{}' but couldn't confirm it actually stopped "
                        "within {}s \u2014 it may still be holding its memory. Check the Local Models panel, a "
                        "system monitor, `ps` or `top` before retrying.",
                        victim.display_name, display_name, 10),
            true};
      }
      // Moving the hold keeps the same ledger entry, so the bytes are not uncounted for a moment
      // between the stop and the load.
      co_return reservation_of(need, std::move(provisional));
    }
  }

  if (!ram) {
    co_return admission::AdmissionRefusal{
        fmt::format("this machine's total RAM couldn't be determined, so Zorvane can't safely verify '{}' fits "
                    "alongside the ~{:.0f}GB already reserved by other resident local models",
                    display_name, gigabytes(reserved)),
        false};
  }
  if (wanted > budget) {
    co_return admission::AdmissionRefusal{
        fmt::format("{:.0f}GB is already reserved by other resident local models (none currently evictable \u2014 "
                    "pinned, busy, or freeing them still wouldn't fit this request), and together with '{}' that would "
                    "exceed this machine's real planning budget",
                    gigabytes(reserved), display_name),
        true};
  }
  // Here the RAM is known and the sum is within the budget, so the ceiling alone failed and has a
  // value. For example, 50 GB wanted passes a budget of 54.4 GB but not a ceiling of 48 GB.
  co_return admission::AdmissionRefusal{
      fmt::format("'{}' needs ~{:.0f}GB, which together with the ~{:.0f}GB already reserved by other resident local "
                  "models exceeds this Mac's real GPU-recommended working-set ceiling of ~{:.0f}GB (macOS's own "
                  "published limit before GPU memory pressure kicks in \u2014 lower than total RAM)",
                  display_name, gigabytes(need), gigabytes(reserved), gigabytes(ceiling.value_or(0))),
      true};
}

// Checks no limit, but waits for the lock so that its bytes cannot appear between another
// admission's sum and its decision.
asio::awaitable<admission::AdmissionReservation> MemoryAdmission::reserve(std::uint64_t bytes) {
  auto reserving = pending_->reserve_unconditionally(bytes);
  auto hold = co_await std::move(reserving);  // named: g++ 12 releases a temporary taken from co_await too early
  co_return admission::AdmissionReservation{bytes, std::move(hold)};
}

}  // namespace zv::residency
