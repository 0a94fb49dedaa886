/*
 * Converts the measured samples and the fitted curve to and from JSON, and computes the curve
 * itself. Prefill samples pass through fit_points into fit_power_law, and the resulting
 * PowerLawFit predicts a time for other prompt sizes. The fit can succeed and still hold an
 * infinity or NaN, which is what the is_finite overloads let a caller detect before storing or
 * using it.
 */
#include "calibration/calibration_samples.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zv::calibration {

PrefillSample PrefillSample::from_json(const json::Object& o) {
  PrefillSample s;
  s.prompt_tokens = o.required<std::uint64_t>("prompt_tokens");
  s.cached_tokens = o.required<std::uint64_t>("cached_tokens");
  s.elapsed_s = o.required<double>("elapsed_s");
  s.rate_tok_s = o.required<double>("rate_tok_s");
  return s;
}

void write_json(json::Writer& w, const PrefillSample& s) {
  w.begin_object();
  w.field("prompt_tokens", s.prompt_tokens);
  w.field("cached_tokens", s.cached_tokens);
  w.field("elapsed_s", s.elapsed_s);
  w.field("rate_tok_s", s.rate_tok_s);
  w.end_object();
}

DecodeSample DecodeSample::from_json(const json::Object& o) {
  DecodeSample s;
  s.resident_context_tokens = o.required<std::uint64_t>("resident_context_tokens");
  s.generated_tokens = o.required<std::uint64_t>("generated_tokens");
  s.elapsed_s = o.required<double>("elapsed_s");
  s.rate_tok_s = o.required<double>("rate_tok_s");
  return s;
}

void write_json(json::Writer& w, const DecodeSample& s) {
  w.begin_object();
  w.field("resident_context_tokens", s.resident_context_tokens);
  w.field("generated_tokens", s.generated_tokens);
  w.field("elapsed_s", s.elapsed_s);
  w.field("rate_tok_s", s.rate_tok_s);
  w.end_object();
}

// With b above 0, a size of 0 predicts 0 seconds, and a large n can overflow to infinity, so the
// result needs a check before it serves as a time.
double PowerLawFit::predict(double n) const { return a * std::pow(n, b); }

PowerLawFit PowerLawFit::from_json(const json::Object& o) {
  PowerLawFit f;
  f.a = o.required<double>("a");
  f.b = o.required<double>("b");
  return f;
}

void write_json(json::Writer& w, const PowerLawFit& f) {
  w.begin_object();
  w.field("a", f.a);
  w.field("b", f.b);
  w.end_object();
}

// Taking logarithms turns t = a × n^b into the line ln t = ln a + b × ln n, so linear regression
// gives b as the slope and ln a as the intercept. The points (100, 1) and (1000, 10) give b = 1
// and a = 0.01, so 500 tokens predict 5 seconds.
Result<PowerLawFit> fit_power_law(const std::vector<std::pair<double, double>>& points) {
  constexpr std::size_t MIN_POINTS = 2;
  if (points.size() < MIN_POINTS) {
    return fail(fmt::format(
        "only {} real sample(s) — need at least {} distinct points for a real fit, refusing to fabricate one",
        points.size(), MIN_POINTS));
  }
  const double m = static_cast<double>(points.size());
  double sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (const auto& [n, t] : points) {
    const double x = std::log(n);
    const double y = std::log(t);
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
  }
  // Equals m times the sum of squared deviations of x from its mean, so it nears 0 as the sizes
  // converge. The test below therefore refuses nearly equal sizes too: 100000 and 100001 tokens
  // lie about 1e-5 apart in ln n, which gives about 1e-10.
  const double d = sxx * m - sx * sx;
  // A NaN determinant is let through on purpose: the NaN then shows in the fit, where the caller checks it.
  if (std::abs(d) < 1e-9) {
    return fail(
        "every real sample landed at the same token count — a power-law fit needs real variance in the input "
        "size, refusing to fabricate one");
  }
  const double b = (sxy * m - sx * sy) / d;
  // The regression yields ln a, hence the exp; a finite intercept can thus never give a negative
  // a.
  const double a = std::exp((sy - sx * b) / m);
  return PowerLawFit{a, b};
}

// Uses the whole prompt size; cached_tokens is not subtracted.
std::vector<std::pair<double, double>> fit_points(const std::vector<PrefillSample>& samples) {
  std::vector<std::pair<double, double>> points;
  points.reserve(samples.size());
  for (const auto& s : samples) points.emplace_back(static_cast<double>(s.prompt_tokens), s.elapsed_s);
  return points;
}

// The token counts are integers, so only the floats can fail this.
bool is_finite(const PrefillSample& s) { return std::isfinite(s.elapsed_s) && std::isfinite(s.rate_tok_s); }
bool is_finite(const DecodeSample& s) { return std::isfinite(s.elapsed_s) && std::isfinite(s.rate_tok_s); }
bool is_finite(const PowerLawFit& f) { return std::isfinite(f.a) && std::isfinite(f.b); }

}  // namespace zv::calibration
