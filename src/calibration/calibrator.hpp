#pragma once
// Which models have a calibration run in progress, their cancel requests, and the last reported status of every
// model calibrated since the process started. One calibrator per engine; nothing is persisted.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zv::calibration {

enum class CalibrationStep { idle, running, done, failed };
std::string_view to_string(CalibrationStep step);  // "idle", "running", "done", "failed"

struct CalibrationProgress {
  std::uint64_t completed_points = 0;
  std::uint64_t total_points = 0;
  std::optional<std::uint64_t> current_target_tokens;  // the probe in flight; absent between probes
  friend bool operator==(const CalibrationProgress&, const CalibrationProgress&) = default;
};

struct CalibrationStatus {
  CalibrationStep step = CalibrationStep::idle;
  std::optional<std::string> error;
  bool cancelling = false;
  std::optional<CalibrationProgress> progress;
  friend bool operator==(const CalibrationStatus&, const CalibrationStatus&) = default;
};

// The dashboard forms: members in byte order, null for an absent one.
json::Value to_json(const CalibrationProgress& progress);
json::Value to_json(const CalibrationStatus& status);

class Calibrator {
 public:
  Calibrator() = default;
  Calibrator(const Calibrator&) = delete;
  Calibrator& operator=(const Calibrator&) = delete;

  // Claims the model for one run: false (and nothing changed) when a run already holds it.
  bool try_start(std::string_view model_id);
  bool is_calibrating(std::string_view model_id) const;
  // Asks the model's run to stop; false when no run holds the model.
  bool request_cancel(std::string_view model_id);
  bool is_cancelled(std::string_view model_id) const;
  // Releases the model; its reported status stays.
  void finish(std::string_view model_id);

  // Replaces the model's status with the step and error, without progress.
  void set_step(std::string_view model_id, CalibrationStep step, std::optional<std::string> error = std::nullopt);
  // Only a model that has a status takes progress.
  void set_progress(std::string_view model_id, CalibrationProgress progress);
  // "idle" for a model never reported on; `cancelling` is the run's live cancel request.
  CalibrationStatus status(std::string_view model_id) const;

 private:
  mutable std::mutex statuses_mutex_;
  std::map<std::string, CalibrationStatus, std::less<>> statuses_;
  mutable std::mutex cancel_mutex_;
  std::map<std::string, bool, std::less<>> cancel_flags_;  // present while running; the value is the request
};

// One calibrator for each engine; the two share nothing.
class LlamaCalibrator final : public Calibrator {};
class MlxCalibrator final : public Calibrator {};

}  // namespace zv::calibration
