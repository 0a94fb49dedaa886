/*
 * Turns a calibration's prefill curve and mean decode rate into time limits. Both limits take the
 * same path: predict the prefill, add the decode time, multiply by the safety factor, then clamp
 * between the caller's default and a cap. They differ in the reply length assumed, in rounding,
 * and in how they report that no estimate exists: the overall limit returns the default itself,
 * the compaction limit returns nothing. The per-engine functions only unpack their record and
 * forward to the shared calculation.
 */
#include "calibration/calibration_timeouts.hpp"

#include <algorithm>
#include <cmath>

namespace zv::calibration {
namespace {

// The predicted prefill seconds of n tokens, or none when the fit cannot predict a real time.
std::optional<double> predicted_prefill(const PowerLawFit& fit, std::uint64_t n) {
  // The negated comparisons also catch NaN, for which `fit.a <= 0` would be false and let the fit
  // through.
  if (!(fit.a > 0) || !(fit.b > 0) || n == 0) return std::nullopt;
  const double prefill = fit.predict(static_cast<double>(n));
  // Even a positive fit can overflow to infinity or underflow to 0 in the power.
  if (!std::isfinite(prefill) || !(prefill > 0)) return std::nullopt;
  return prefill;
}

// A mean rate of 0, below 0 or NaN counts as no decode time, so the limit then rests on the
// prefill alone instead of dividing by zero.
double decode_seconds(double tokens, double mean_rate) { return mean_rate > 0 ? tokens / mean_rate : 0.0; }

}  // namespace

// With a = 0.01, b = 1, n = 1000, 500 reply tokens and 50 tokens per second, prefill and decode
// take 10 s each, so the limit is 30 s. A default of 20 gives 30, a default of 600 gives 600.
std::uint64_t calibrated_overall_timeout_secs(const PowerLawFit& fit, double decode_tok_s_mean, std::uint64_t n,
                                              std::uint64_t max_tokens, std::uint64_t default_secs) {
  const auto prefill = predicted_prefill(fit, n);
  if (!prefill) return default_secs;
  const double decode = decode_seconds(static_cast<double>(max_tokens), decode_tok_s_mean);
  double t = (*prefill + decode) * TIMEOUT_SAFETY_FACTOR;
  // A tiny decode rate can push the sum to infinity. This return, like the one above, hands back
  // the default without applying the cap.
  if (std::isinf(t) || t == 0) return default_secs;
  // The cap comes after the default, so a default above the cap still yields the cap.
  t = std::min(std::max(t, static_cast<double>(default_secs)), static_cast<double>(OVERALL_TIMEOUT_CAP_SECS));
  // The clamp keeps t within 0 to 86400, so the conversion to an integer cannot overflow.
  return static_cast<std::uint64_t>(std::round(t));
}

// A null record stands for a model without a calibration.
std::uint64_t calibrated_llama_overall_timeout_secs(const LlamaCalibrationRecord* record, std::uint64_t n,
                                                    std::uint64_t max_tokens, std::uint64_t default_secs) {
  if (record == nullptr) return default_secs;
  return calibrated_overall_timeout_secs(record->prefill_fit, record->decode_tok_s_mean, n, max_tokens, default_secs);
}

std::uint64_t calibrated_mlx_overall_timeout_secs(const MlxCalibrationRecord* record, std::uint64_t n,
                                                  std::uint64_t max_tokens, std::uint64_t default_secs) {
  if (record == nullptr) return default_secs;
  return calibrated_overall_timeout_secs(record->prefill_fit, record->decode_tok_s_mean, n, max_tokens, default_secs);
}

std::optional<Seconds> calibrated_compaction_timeout(const PowerLawFit& fit, double decode_tok_s_mean, std::uint64_t n,
                                                     std::uint64_t default_secs) {
  const auto prefill = predicted_prefill(fit, n);
  if (!prefill) return std::nullopt;
  // The reply length is a fixed allowance, not a caller's limit: 512 tokens at 64 per second add 8
  // s, and with a 10 s prefill the limit becomes 27 s.
  const double decode = decode_seconds(static_cast<double>(COMPACTION_REPLY_ALLOWANCE_TOKENS), decode_tok_s_mean);
  double t = (*prefill + decode) * TIMEOUT_SAFETY_FACTOR;
  if (std::isinf(t) || t == 0) return std::nullopt;
  t = std::min(std::max(t, static_cast<double>(default_secs)), COMPACTION_TIMEOUT_CAP_SECS);
  return Seconds(t);
}

// Takes a reference, so the caller must deal with a missing record first, unlike the overall
// limit.
std::optional<Seconds> calibrated_llama_compaction_timeout(const LlamaCalibrationRecord& record, std::uint64_t n,
                                                           std::uint64_t default_secs) {
  return calibrated_compaction_timeout(record.prefill_fit, record.decode_tok_s_mean, n, default_secs);
}

std::optional<Seconds> calibrated_mlx_compaction_timeout(const MlxCalibrationRecord& record, std::uint64_t n,
                                                         std::uint64_t default_secs) {
  return calibrated_compaction_timeout(record.prefill_fit, record.decode_tok_s_mean, n, default_secs);
}

}  // namespace zv::calibration
