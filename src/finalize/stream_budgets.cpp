#include "finalize/stream_budgets.hpp"

#include <algorithm>
#include <cmath>

#include "util/uint128.hpp"

namespace zv::finalize {

namespace {

std::uint64_t round_secs(double x) { return static_cast<std::uint64_t>(std::round(x)); }

}  // namespace

StreamBudgets stream_budgets(const std::optional<CalibrationFit>& calibration, std::uint64_t n,
                             std::uint64_t reply_token_budget, std::uint64_t stall_secs, std::uint64_t overall_secs) {
  StreamBudgets out{stall_secs, overall_secs};
  if (!calibration || !(calibration->a > 0) || !(calibration->p > 0) || n == 0) return out;
  const double prefill = calibration->a * std::pow(static_cast<double>(n), calibration->p);
  if (!std::isfinite(prefill) || !(prefill > 0)) return out;

  double x = 1.5 * prefill;
  if (std::isfinite(x) && x != 0) {
    x = std::min(std::max(x, static_cast<double>(stall_secs)), 1200.0);
    out.first_token_secs = round_secs(x);
  }
  const double decode =
      calibration->decode_tok_s > 0 ? static_cast<double>(reply_token_budget) / calibration->decode_tok_s : 0.0;
  x = 1.5 * (prefill + decode);
  if (std::isfinite(x) && x != 0) {
    x = std::min(std::max(x, static_cast<double>(overall_secs)), 86400.0);
    out.overall_secs = round_secs(x);
  }
  return out;
}

ColdStartEta cold_start_eta(const std::optional<CalibrationFit>& calibration, std::uint64_t prompt_tokens,
                            std::uint64_t now_ms) {
  ColdStartEta eta;
  if (!calibration) return eta;
  eta.calibration_age_ms = util::age_ms(now_ms, calibration->measured_at_ms);
  if (!(calibration->a > 0) || !(calibration->p > 0)) {
    eta.basis = "degenerate";
    return eta;
  }
  eta.eta_seconds_low = calibration->a * std::pow(static_cast<double>(prompt_tokens), calibration->p);
  eta.eta_seconds_high = 1.5 * *eta.eta_seconds_low;
  eta.basis = "calibrated";
  return eta;
}

}  // namespace zv::finalize
