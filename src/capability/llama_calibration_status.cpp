/*
 * Judges whether a stored calibration record still applies, then joins that verdict with the
 * calibrator's status and last failure in one JSON body. The verdict is worked out first and
 * handed to the body builder, which only lays out what it is given.
 */
#include "capability/llama_calibration_status.hpp"

namespace zv::capability {
namespace {

template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::to_value(*v) : json::Value(nullptr);
}

}  // namespace

RecordStanding llama_record_standing(const state::AppState& state, const models::LlamaModelSpec& spec,
                                     const std::optional<calibration::LlamaCalibrationRecord>& record,
                                     const LlamaConditionSources& sources, std::optional<std::uint64_t> live_ctx) {
  RecordStanding standing;
  if (!record) return standing;
  // Computed before the usability test but reported only when that test fails; for a usable record
  // the text is dropped.
  std::string reason = llama_calibration_mismatch_reason(state, spec, *record, sources);
  if (!usable_llama_calibration_for(state, spec, *record, sources, live_ctx)) {
    standing.stale_reason = std::move(reason);
    return standing;
  }
  // Reached only by a usable record, so a standing carries a stale reason or an advisory, never
  // both.
  if (!record->provenance) standing.advisory = std::string(settings::CalibrationProvenance::unverifiable_note());
  return standing;
}

json::Value llama_calibration_status_body(const calibration::CalibrationStatus& status,
                                          const std::optional<calibration::LlamaCalibrationRecord>& record,
                                          const std::optional<calibration::LlamaCalibrationFailure>& failure,
                                          const RecordStanding& standing) {
  json::Value body = json::Value::object();
  body["advisory"] = or_null(standing.advisory);
  body["last_failure"] = or_null(failure);
  body["record"] = or_null(record);
  body["stale_reason"] = or_null(standing.stale_reason);
  body["status"] = to_json(status);
  return body;
}

}  // namespace zv::capability
