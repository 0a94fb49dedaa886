/*
 * Reports a non-streamed request that ended without an outcome, using scope exit as the signal.
 * The guard starts armed; disarm ends it quietly, while destruction in the armed state logs the
 * elapsed time. Both paths remove the in-flight context-usage row.
 */
#include "finalize/non_stream_log_guard.hpp"

#include <fmt/format.h>

#include "finalize/context_usage_tracker.hpp"
#include "log/log.hpp"

namespace zv::finalize {

// A null clock is replaced by the system clock, so the destructor can read the time unchecked. The
// start must come from the same monotonic clock.
NonStreamLogGuard::NonStreamLogGuard(std::string row_name, std::chrono::steady_clock::time_point start,
                                     std::shared_ptr<const Clock> clock, std::shared_ptr<log::LogStore> log,
                                     std::shared_ptr<ContextUsageTracker> context_usage, std::string client_label,
                                     context::EngineId engine)
    : row_name_(std::move(row_name)),
      start_(start),
      clock_(clock ? std::move(clock) : system_clock()),
      log_(std::move(log)),
      context_usage_(std::move(context_usage)),
      client_label_(std::move(client_label)),
      engine_(engine) {}

void NonStreamLogGuard::clear_in_flight() {
  if (context_usage_) {
    context_usage_->clear_in_flight(std::string(context::engine_log_name(engine_)), row_name_, client_label_);
  }
}

// Clears the row here because the destructor returns early once disarmed.
void NonStreamLogGuard::disarm() {
  armed_ = false;
  clear_in_flight();
}

NonStreamLogGuard::~NonStreamLogGuard() {
  if (!armed_) return;
  // A negative span is logged as 0 below, since casting it to unsigned would give a huge duration.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now_monotonic() - start_).count();
  if (log_) {
    log_->append(
        log::LogRecord{.category = log::LogCategory::Inference,
                       .status = "disconnected",
                       .summary = fmt::format("client disconnected before {} could finish responding (non-streaming)",
                                              engine_ == context::EngineId::Mlx ? "MLX" : "RIZE Viraro"),
                       .duration_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed),
                       .backend = context::engine_log_name(engine_),
                       .real_model = row_name_});
  }
  clear_in_flight();
}

}  // namespace zv::finalize
