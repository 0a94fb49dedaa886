#pragma once
// What both engines' calibrations measure: one sample per prefill and per decode, and the power law of prefill
// time against prompt size fitted through the prefill samples.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zv::calibration {

struct PrefillSample {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t cached_tokens = 0;  // of those, served from the engine's prompt cache
  double elapsed_s = 0;
  double rate_tok_s = 0;

  static constexpr std::string_view json_name = "PrefillSample";
  static PrefillSample from_json(const json::Object& o);
  friend bool operator==(const PrefillSample&, const PrefillSample&) = default;
};
void write_json(json::Writer& w, const PrefillSample& s);

struct DecodeSample {
  std::uint64_t resident_context_tokens = 0;
  std::uint64_t generated_tokens = 0;
  double elapsed_s = 0;
  double rate_tok_s = 0;

  static constexpr std::string_view json_name = "DecodeSample";
  static DecodeSample from_json(const json::Object& o);
  friend bool operator==(const DecodeSample&, const DecodeSample&) = default;
};
void write_json(json::Writer& w, const DecodeSample& s);

// Predicted prefill seconds for a prompt of n tokens: a × n^b.
struct PowerLawFit {
  double a = 0;
  double b = 0;

  double predict(double n) const;

  static constexpr std::string_view json_name = "PowerLawFit";
  static PowerLawFit from_json(const json::Object& o);
  friend bool operator==(const PowerLawFit&, const PowerLawFit&) = default;
};
void write_json(json::Writer& w, const PowerLawFit& f);

// Least squares through (ln n, ln t). Refuses fewer than two points and points that share one size; values are
// not checked otherwise (a zero or negative size or time carries an infinity or NaN into the fit).
Result<PowerLawFit> fit_power_law(const std::vector<std::pair<double, double>>& points);

// The (prompt_tokens, elapsed_s) pairs of the samples, in order.
std::vector<std::pair<double, double>> fit_points(const std::vector<PrefillSample>& samples);

// Whether every float of the sample is finite.
bool is_finite(const PrefillSample& s);
bool is_finite(const DecodeSample& s);
bool is_finite(const PowerLawFit& f);

}  // namespace zv::calibration
