/*
 * Tracks calibration runs per model in two maps, each behind its own mutex: one holds claims and
 * cancel requests, the other the reported status. A run claims its model with try_start, reports
 * through set_step and then set_progress, polls is_cancelled, and calls finish at the end. Claim
 * and status are independent, so finishing does not change the step. No method holds both mutexes
 * at once, so their order cannot deadlock.
 */
#include "calibration/calibrator.hpp"

namespace zv::calibration {

std::string_view to_string(CalibrationStep step) {
  switch (step) {
    case CalibrationStep::idle: return "idle";
    case CalibrationStep::running: return "running";
    case CalibrationStep::done: return "done";
    case CalibrationStep::failed: return "failed";
  }
  // Reached only by a value outside the enumerators.
  return "idle";
}

json::Value to_json(const CalibrationProgress& progress) {
  json::Value v = json::Value::object();
  v["completed_points"] = progress.completed_points;
  v["current_target_tokens"] =
      progress.current_target_tokens ? json::Value(*progress.current_target_tokens) : json::Value(nullptr);
  v["total_points"] = progress.total_points;
  return v;
}

json::Value to_json(const CalibrationStatus& status) {
  json::Value v = json::Value::object();
  v["cancelling"] = status.cancelling;
  v["error"] = status.error ? json::Value(*status.error) : json::Value(nullptr);
  v["progress"] = status.progress ? to_json(*status.progress) : json::Value(nullptr);
  v["step"] = to_string(status.step);
  return v;
}

bool Calibrator::try_start(std::string_view model_id) {
  std::lock_guard guard(cancel_mutex_);
  // emplace leaves an existing entry alone, so the check and the claim are one step under the
  // lock, and a losing caller cannot clear a pending cancel request.
  return cancel_flags_.emplace(std::string(model_id), false).second;
}

bool Calibrator::is_calibrating(std::string_view model_id) const {
  std::lock_guard guard(cancel_mutex_);
  return cancel_flags_.find(model_id) != cancel_flags_.end();
}

bool Calibrator::request_cancel(std::string_view model_id) {
  std::lock_guard guard(cancel_mutex_);
  const auto it = cancel_flags_.find(model_id);
  if (it == cancel_flags_.end()) return false;
  // Only raises the flag; the run stops when it next asks is_cancelled and acts on it. Repeated
  // requests also return true.
  it->second = true;
  return true;
}

bool Calibrator::is_cancelled(std::string_view model_id) const {
  std::lock_guard guard(cancel_mutex_);
  const auto it = cancel_flags_.find(model_id);
  return it != cancel_flags_.end() && it->second;
}

void Calibrator::finish(std::string_view model_id) {
  std::lock_guard guard(cancel_mutex_);
  // Erasing the entry drops its cancel request too, so the next run starts uncancelled. Without a
  // claim this does nothing.
  if (const auto it = cancel_flags_.find(model_id); it != cancel_flags_.end()) cancel_flags_.erase(it);
}

void Calibrator::set_step(std::string_view model_id, CalibrationStep step, std::optional<std::string> error) {
  std::lock_guard guard(statuses_mutex_);
  // The stored `cancelling` stays false; status() fills in the real value when asked.
  statuses_.insert_or_assign(std::string(model_id), CalibrationStatus{step, std::move(error), false, std::nullopt});
}

void Calibrator::set_progress(std::string_view model_id, CalibrationProgress progress) {
  std::lock_guard guard(statuses_mutex_);
  if (const auto it = statuses_.find(model_id); it != statuses_.end()) it->second.progress = progress;
}

CalibrationStatus Calibrator::status(std::string_view model_id) const {
  CalibrationStatus out;
  {
    std::lock_guard guard(statuses_mutex_);
    if (const auto it = statuses_.find(model_id); it != statuses_.end()) out = it->second;
  }
  // Read after the status lock is released, so the two parts are not one snapshot: a run may
  // finish in between.
  out.cancelling = is_cancelled(model_id);
  return out;
}

}  // namespace zv::calibration
