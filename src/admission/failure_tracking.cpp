/*
 * Keeps in-memory health records per alias and turns finished dispatches into updates of them. A
 * success clears the failure run, marks the alias verified and stamps its dispatch time; a failure
 * stamps the time, adds to the run and may disable the model through the state file. Each tracker
 * has its own mutex and no lock spans two of them, so a reader can see one updated before the
 * next. The two predicates at the end classify statuses and time-out texts without touching any
 * record.
 */
#include "admission/failure_tracking.hpp"

#include <fmt/format.h>

#include "admission/admission_services.hpp"
#include "context/app_ctx.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"

namespace zv::admission {

std::uint32_t ModelHealthTracker::record_failure(const std::string& alias) {
  std::lock_guard lock(mutex_);
  auto& count = counts_[alias];
  // A new alias starts at 0 through operator[]. The count stops at UINT32_MAX, since wrapping to 0
  // would make a long run of failures look healthy.
  if (count < UINT32_MAX) ++count;
  return count;
}

void ModelHealthTracker::record_success(const std::string& alias) {
  std::lock_guard lock(mutex_);
  // An absent alias reads as 0 in failures(), so erasing resets the count and keeps the map to
  // aliases with a current run of failures.
  counts_.erase(alias);
}

std::uint32_t ModelHealthTracker::failures(const std::string& alias) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(alias);
  return it == counts_.end() ? 0 : it->second;
}

void VerifiedModelTracker::mark_verified(const std::string& alias) {
  std::lock_guard lock(mutex_);
  verified_.insert(alias);
}

bool VerifiedModelTracker::is_verified(const std::string& alias) const {
  std::lock_guard lock(mutex_);
  return verified_.count(alias) > 0;
}

void LastDispatchTracker::touch(const std::string& alias) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  instants_.insert_or_assign(alias, now);
}

std::optional<std::chrono::steady_clock::time_point> LastDispatchTracker::last_dispatch_instant(
    const std::string& alias) const {
  std::lock_guard lock(mutex_);
  auto it = instants_.find(alias);
  if (it == instants_.end()) return std::nullopt;
  return it->second;
}

void record_local_model_failure_and_maybe_escalate(context::AppCtx& ctx, const std::string& alias,
                                                   const settings::GuardSettings& settings, context::EngineId engine,
                                                   std::optional<std::uint64_t> llama_context_override) {
  AdmissionServices& guards = *ctx.services.admission;
  // Stamped before the threshold test, so a failed dispatch counts as recent activity whether or
  // not it disables the model.
  guards.last_dispatch.touch(alias);
  const std::uint32_t count = guards.health.record_failure(alias);
  // With a threshold of 3, the first two failures return here and the third disables the model. A
  // threshold of 0 disables it on the first failure, as the count is already 1.
  if (count < settings.local_failure_escalation_threshold) return;
  const Status saved = ctx.state->disable_model_with_llama_context_override(
      alias, state::DisableReason::auto_failure_escalation, llama_context_override);
  // Only the failure run is cleared, and the alias is not marked verified. This happens even when
  // saving failed, so after a re-enable the model needs a full new run of failures to be disabled
  // again.
  guards.health.record_success(alias);
  const std::string_view engine_name = context::engine_label(engine);
  std::string summary =
      saved ? fmt::format(
                  "Auto-disabled {} after {} consecutive {} dispatch failures \u2014 no longer reachable via "
                  "/v1/messages or /v1/models until manually re-enabled from the dashboard",
                  alias, count, engine_name)
            : fmt::format(
                  "Auto-disabled {} in memory after {} consecutive {} dispatch failures (enforced "
                  "immediately), but couldn't persist to disk: {} \u2014 a restart before the next successful "
                  "save could revert this",
                  alias, count, engine_name, saved.error());
  ctx.log->append({.category = log::LogCategory::State,
                   .status = "warn",
                   .summary = std::move(summary),
                   .backend = "",
                   .real_model = alias,
                   .critical = true});
}

void record_dispatch_success(context::AppCtx& ctx, const std::string& alias) {
  AdmissionServices& guards = *ctx.services.admission;
  guards.health.record_success(alias);
  guards.verified.mark_verified(alias);
  guards.last_dispatch.touch(alias);
}

void record_dispatch_failure(context::AppCtx& ctx, const DispatchReport& report) {
  record_local_model_failure_and_maybe_escalate(ctx, report.alias, report.settings, report.engine,
                                                report.llama_context_override);
}

void record_dispatch_volume(context::AppCtx& ctx, context::EngineId engine, const std::string& alias,
                            std::uint64_t tokens) {
  // Volume alone is recorded here; the failure run and the last dispatch time change only through
  // the success and failure reports.
  ctx.services.admission->limits(engine).volume.record(alias, tokens, kSustainedWindow);
}

void record_internal_fault(context::AppCtx& ctx, context::EngineId engine, const std::string& model,
                           std::string message) {
  ctx.log->append({.category = log::LogCategory::Inference,
                   .status = "error",
                   .summary = std::move(message),
                   .backend = context::engine_log_name(engine),
                   .real_model = model});
}

bool engine_status_counts_as_failure(unsigned status) {
  // The bounds make 400 and 499 themselves harmless, while 399 and 500 count. Success codes count
  // as well: 200 gives true, 404 gives false.
  return status == 408 || status == 429 || status < 400 || status > 499;
}

bool timeout_counts_as_failure(std::string_view text) {
  // The decision rests on these exact words, so rewording the time-out text where it is produced
  // would make such stalls count toward disabling the model.
  return text.find("with no further prefill progress") == std::string_view::npos;
}

}  // namespace zv::admission
