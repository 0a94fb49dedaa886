#pragma once
// The body of the llama.cpp calibration status: the calibrator's status joined with the stored record and
// failure, and why the stored record does not apply (or a note that it cannot be checked).

#include <cstdint>
#include <optional>
#include <string>

#include "calibration/calibrator.hpp"
#include "capability/calibration_validity.hpp"

namespace zv::capability {

struct RecordStanding {
  std::optional<std::string> stale_reason;  // the record is stored but does not apply at the live context
  std::optional<std::string> advisory;      // the record applies but was stored without its conditions
  friend bool operator==(const RecordStanding&, const RecordStanding&) = default;
};

RecordStanding llama_record_standing(const state::AppState& state, const models::LlamaModelSpec& spec,
                                     const std::optional<calibration::LlamaCalibrationRecord>& record,
                                     const LlamaConditionSources& sources, std::optional<std::uint64_t> live_ctx);

// {"advisory", "last_failure", "record", "stale_reason", "status"}, absent ones as null.
json::Value llama_calibration_status_body(const calibration::CalibrationStatus& status,
                                          const std::optional<calibration::LlamaCalibrationRecord>& record,
                                          const std::optional<calibration::LlamaCalibrationFailure>& failure,
                                          const RecordStanding& standing);

}  // namespace zv::capability
