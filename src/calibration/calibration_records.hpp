#pragma once
// The stored calibrations of both engines and the failure evidence of the llama.cpp engine, with their
// state-file forms.
//
// State file: every member in declared order, null for an absent optional member. Reading accepts a missing
// `target_point_count` (0) and a missing or null `provenance` / `architecture`; every other member is
// required, unknown members are skipped and a repeated member refuses the record. A record may also be given
// as an array of its members in declared order (nothing writes that form).
// Dashboard replies use `json::to_value`, which lists the members in byte order.
//
// `measured_at_ms` takes the whole unsigned 128-bit range, read and written exactly: a state file whose time lies
// beyond 64 bits is still read (and kept as it is), never set aside as unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/calibration_samples.hpp"
#include "json/json.hpp"
#include "models/provider_shared.hpp"
#include "settings/calibration_provenance.hpp"
#include "util/result.hpp"
#include "util/uint128.hpp"

namespace zv::calibration {

struct LlamaCalibrationRecord {
  std::string model_id;
  util::u128 measured_at_ms = 0;
  std::uint64_t real_n_ctx_per_slot_at_measurement = 0;
  std::vector<PrefillSample> prefill_samples;
  std::uint64_t target_point_count = 0;
  PowerLawFit prefill_fit;
  std::vector<DecodeSample> decode_samples;
  double decode_tok_s_mean = 0;
  std::optional<settings::CalibrationProvenance> provenance;
  std::optional<models::Architecture> architecture;

  static constexpr std::string_view json_name = "LlamaCalibrationRecord";
  friend bool operator==(const LlamaCalibrationRecord&, const LlamaCalibrationRecord&) = default;
};
void write_json(json::Writer& w, const LlamaCalibrationRecord& r);

struct LlamaCalibrationFailure {
  std::string model_id;
  util::u128 measured_at_ms = 0;
  std::string reason;
  std::optional<std::uint64_t> unaffordable_target_tokens;

  static constexpr std::string_view json_name = "LlamaCalibrationFailure";
  friend bool operator==(const LlamaCalibrationFailure&, const LlamaCalibrationFailure&) = default;
};
void write_json(json::Writer& w, const LlamaCalibrationFailure& f);

struct MlxCalibrationRecord {
  std::string model_id;
  util::u128 measured_at_ms = 0;
  std::uint64_t kv_bytes_per_token = 0;
  std::vector<PrefillSample> prefill_samples;
  std::uint64_t target_point_count = 0;
  PowerLawFit prefill_fit;
  std::vector<DecodeSample> decode_samples;
  double decode_tok_s_mean = 0;
  std::optional<settings::CalibrationProvenance> provenance;
  std::optional<models::Architecture> architecture;

  static constexpr std::string_view json_name = "MlxCalibrationRecord";
  friend bool operator==(const MlxCalibrationRecord&, const MlxCalibrationRecord&) = default;
};
void write_json(json::Writer& w, const MlxCalibrationRecord& r);

// A float that is not finite is written as null, and a null float makes the record unreadable: such a record
// would make the whole state file unreadable at the next start. Refused with a sentence naming the value.
Status check_storable(const LlamaCalibrationRecord& r);
Status check_storable(const MlxCalibrationRecord& r);

}  // namespace zv::calibration

namespace zv::json {
template <>
struct Reader<calibration::LlamaCalibrationRecord> {
  static calibration::LlamaCalibrationRecord read(const Value& v, const Location& l);
};
template <>
struct Reader<calibration::LlamaCalibrationFailure> {
  static calibration::LlamaCalibrationFailure read(const Value& v, const Location& l);
};
template <>
struct Reader<calibration::MlxCalibrationRecord> {
  static calibration::MlxCalibrationRecord read(const Value& v, const Location& l);
};
}  // namespace zv::json
