/*
 * Converts calibration records and failures to and from JSON and checks that a record's numbers
 * can be stored. Writing produces an object with named members; reading goes through MemberSource,
 * which accepts that object or an array of the same members by position. Both engines' records
 * share one writer and one reader template, which take the engine's own third member as a
 * parameter. The writers do not check for non-finite numbers, so check_storable has to be called
 * before a record is written. Reading reports bad input by throwing, while check_storable returns
 * a Status.
 */
#include "calibration/calibration_records.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zv::calibration {
namespace {

// Reads a record's members from either of its two forms: an object (by name) or an array (by position in
// declared order). A member that may be missing takes its default when the array ends before it.
class MemberSource {
 public:
  // An array that is too long is refused at once, while one that is too short is noticed only when
  // a required member is read, because members at the end may have defaults. Any value that is
  // neither object nor array is a type error.
  MemberSource(const json::Value& v, const json::Location& l, std::string_view record_name, std::size_t member_count)
      : value_(v), location_(l), record_name_(record_name), member_count_(member_count) {
    if (v.is_object()) {
      object_.emplace(v, l, "struct " + std::string(record_name));
    } else if (!v.is_array()) {
      json::throw_invalid_type(v, "struct " + std::string(record_name));
    } else if (v.size() > member_count) {
      json::throw_invalid_length(v.size(), "fewer elements in array");
    }
  }

  template <class T>
  T required(std::size_t index, std::string_view name) const {
    if (object_) return object_->required<T>(name);
    // The bound is tested before the element is touched, so a short array gives a length error
    // that names the record.
    if (index >= value_.size()) throw_too_short(index);
    return json::read_value<T>(value_[index], element(index));
  }

  // An array element that is present is read as std::optional<T>, not as T, so an explicit empty
  // value is left to that type's reader.
  template <class T>
  std::optional<T> optional(std::size_t index, std::string_view name) const {
    if (object_) return object_->optional<T>(name);
    if (index >= value_.size()) return std::nullopt;
    return json::read_value<std::optional<T>>(value_[index], element(index));
  }

  // In the array form the fallback stands in only for an element beyond the end; one that is
  // present must be readable as T.
  template <class T>
  T value_or(std::size_t index, std::string_view name, T fallback) const {
    if (object_) return object_->value_or<T>(name, fallback);
    if (index >= value_.size()) return fallback;
    return json::read_value<T>(value_[index], element(index));
  }

 private:
  // Reports the index of the missing member as the length found, and the record's full member
  // count as the length expected.
  [[noreturn]] void throw_too_short(std::size_t index) const {
    json::throw_invalid_length(index, fmt::format("struct {} with {} elements", record_name_, member_count_));
  }
  json::Location element(std::size_t index) const { return location_.element(index); }

  // A reference, not a copy: the JSON value must outlive this reader. The same holds for the text
  // behind `record_name_`.
  const json::Value& value_;
  json::Location location_;
  std::string_view record_name_;
  std::size_t member_count_;
  // Set only for the object form, and so also the switch between lookup by name and lookup by
  // position.
  std::optional<json::Object> object_;
};

// JSON has no notation for NaN or infinity, so such a value could not be read back as a number.
// The first problem found is returned, with the curve and the mean tested before the samples.
// Empty sample lists pass.
Status check_floats(const std::vector<PrefillSample>& prefill, const PowerLawFit& fit,
                    const std::vector<DecodeSample>& decode, double decode_mean) {
  if (!is_finite(fit)) {
    return fail(fmt::format("the fitted prefill curve is not a finite number (a = {}, b = {})",
                            json::format_double(fit.a), json::format_double(fit.b)));
  }
  if (!std::isfinite(decode_mean)) return fail("the mean decode rate is not a finite number");
  for (const auto& s : prefill) {
    if (!is_finite(s)) {
      return fail(
          fmt::format("the prefill sample at {} tokens holds a value that is not a finite number", s.prompt_tokens));
    }
  }
  for (const auto& s : decode) {
    if (!is_finite(s)) {
      return fail(
          fmt::format("the decode sample of {} tokens holds a value that is not a finite number", s.generated_tokens));
    }
  }
  return {};
}

// Both engines' records share their shape; the third member is the engine's own.
template <class Record>
void write_calibration(json::Writer& w, const Record& r, std::string_view third_name, std::uint64_t third) {
  // The members follow the positions 0 to 9 used by read_calibration, and their names must equal
  // the ones given there. A required member renamed on one side only would make records written
  // here unreadable.
  w.begin_object();
  w.field("model_id", r.model_id);
  w.field("measured_at_ms", r.measured_at_ms);
  w.field(third_name, third);
  w.field("prefill_samples", r.prefill_samples);
  w.field("target_point_count", r.target_point_count);
  w.field("prefill_fit", r.prefill_fit);
  w.field("decode_samples", r.decode_samples);
  w.field("decode_tok_s_mean", r.decode_tok_s_mean);
  w.field("provenance", r.provenance);
  w.field("architecture", r.architecture);
  w.end_object();
}

// `third` is a pointer to member, which lets one function fill a differently named field in each
// record type. Its JSON name is passed separately and has to agree with the one the matching
// write_json uses.
template <class Record>
Record read_calibration(const json::Value& v, const json::Location& l, std::string_view third_name,
                        std::uint64_t Record::*third) {
  // The 10 is the count of members read below and the longest array accepted; a new member needs
  // it raised, or arrays that hold the member are refused.
  const MemberSource m(v, l, Record::json_name, 10);
  Record r;
  r.model_id = m.required<std::string>(0, "model_id");
  r.measured_at_ms = m.required<util::u128>(1, "measured_at_ms");
  r.*third = m.required<std::uint64_t>(2, third_name);
  r.prefill_samples = m.required<std::vector<PrefillSample>>(3, "prefill_samples");
  // A record without this member still loads, with 0 as its target. Being in the middle, it can be
  // left out of an object but not out of an array, where the elements after it would shift.
  r.target_point_count = m.value_or<std::uint64_t>(4, "target_point_count", 0);
  r.prefill_fit = m.required<PowerLawFit>(5, "prefill_fit");
  r.decode_samples = m.required<std::vector<DecodeSample>>(6, "decode_samples");
  r.decode_tok_s_mean = m.required<double>(7, "decode_tok_s_mean");
  // Provenance and architecture may both be absent, so an array of eight elements is still a
  // complete record.
  r.provenance = m.optional<settings::CalibrationProvenance>(8, "provenance");
  r.architecture = m.optional<models::Architecture>(9, "architecture");
  return r;
}

}  // namespace

// The third member is the per-slot context that the measurement ran with; the MLX record has its
// bytes per token in that place.
void write_json(json::Writer& w, const LlamaCalibrationRecord& r) {
  write_calibration(w, r, "real_n_ctx_per_slot_at_measurement", r.real_n_ctx_per_slot_at_measurement);
}

// Written by hand, because a failure has only four members and shares just the first two with the
// calibration records.
void write_json(json::Writer& w, const LlamaCalibrationFailure& f) {
  w.begin_object();
  w.field("model_id", f.model_id);
  w.field("measured_at_ms", f.measured_at_ms);
  w.field("reason", f.reason);
  w.field("unaffordable_target_tokens", f.unaffordable_target_tokens);
  w.end_object();
}

void write_json(json::Writer& w, const MlxCalibrationRecord& r) {
  write_calibration(w, r, "kv_bytes_per_token", r.kv_bytes_per_token);
}

// Looks only at the floating-point values. It does not judge whether there are enough samples or
// whether the run was complete.
Status check_storable(const LlamaCalibrationRecord& r) {
  return check_floats(r.prefill_samples, r.prefill_fit, r.decode_samples, r.decode_tok_s_mean);
}

Status check_storable(const MlxCalibrationRecord& r) {
  return check_floats(r.prefill_samples, r.prefill_fit, r.decode_samples, r.decode_tok_s_mean);
}

}  // namespace zv::calibration

namespace zv::json {

using calibration::MemberSource;

// The JSON name and the member pointer must describe the same field: both are plain arguments, and
// the compiler cannot notice a mismatch between them.
calibration::LlamaCalibrationRecord Reader<calibration::LlamaCalibrationRecord>::read(const Value& v,
                                                                                      const Location& l) {
  return calibration::read_calibration(v, l, "real_n_ctx_per_slot_at_measurement",
                                       &calibration::LlamaCalibrationRecord::real_n_ctx_per_slot_at_measurement);
}

calibration::LlamaCalibrationFailure Reader<calibration::LlamaCalibrationFailure>::read(const Value& v,
                                                                                        const Location& l) {
  // Four is the longest array accepted. An array of three is enough, since only the last member
  // may be absent.
  const MemberSource m(v, l, calibration::LlamaCalibrationFailure::json_name, 4);
  calibration::LlamaCalibrationFailure f;
  f.model_id = m.required<std::string>(0, "model_id");
  f.measured_at_ms = m.required<util::u128>(1, "measured_at_ms");
  f.reason = m.required<std::string>(2, "reason");
  f.unaffordable_target_tokens = m.optional<std::uint64_t>(3, "unaffordable_target_tokens");
  return f;
}

calibration::MlxCalibrationRecord Reader<calibration::MlxCalibrationRecord>::read(const Value& v, const Location& l) {
  return calibration::read_calibration(v, l, "kv_bytes_per_token",
                                       &calibration::MlxCalibrationRecord::kv_bytes_per_token);
}

}  // namespace zv::json
