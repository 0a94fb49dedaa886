// The time limits derived from a calibration, on the worked figures.
#include "calibration/calibration_timeouts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::calibration {
namespace {

// Runs tables of worked cases through both engines' functions, so that the two are held to the
// same results. with_fit() sets only the members the formulas are tested on. A limit is the
// predicted prefill a × n^b plus decoding time, times 1.5, raised to the default if lower and then
// capped. The overall limit is in whole seconds and falls back to the default when no prediction
// is possible; the compaction limit keeps fractions and is then empty.
LlamaCalibrationRecord with_fit(double a, double b, double decode_mean) {
  LlamaCalibrationRecord r;
  r.prefill_fit = {a, b};
  r.decode_tok_s_mean = decode_mean;
  return r;
}

TEST(CalibratedTimeouts, OverallTimeoutOfBothEngines) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    LlamaCalibrationRecord record;
    std::uint64_t n, max_tokens, default_secs, expected;
  };
  // In the rounding rows n and b are 1, so the prefill is a itself: 20.33 × 1.5 = 30.495 gives 30
  // and 20.34 × 1.5 = 30.51 gives 31. In the last row 1e300 × 10,000^100 overflows a double to
  // infinity, so the default is used.
  const std::vector<Case> cases = {
      {with_fit(0.001, 1.0, 50), 10'000, 500, 600, 600},  // 10 s + 10 s, × 1.5 = 30: the default wins
      {with_fit(0.001, 1.0, 50), 10'000, 500, 10, 30},
      {with_fit(8.0, 1.0, 50), 10'000, 0, 600, 86'400},      // predicts 80,000 s × 1.5: capped
      {with_fit(8.0, 1.0, 50), 10'000, 0, 100'000, 86'400},  // the cap applies after the default
      {with_fit(0.001, 1.0, 0), 10'000, 500, 1, 15},         // no decode rate: prefill only
      {with_fit(0.001, 1.0, nan), 10'000, 500, 1, 15},
      {with_fit(7.0, 1.0, 0), 1, 0, 1, 11},    // 10.5 s: halves round up
      {with_fit(20.33, 1.0, 0), 1, 0, 1, 30},  // 30.495 s
      {with_fit(20.34, 1.0, 0), 1, 0, 1, 31},  // 30.51 s
      {with_fit(0.0, 1.0, 50), 10'000, 500, 77, 77},
      {with_fit(0.001, 0.0, 50), 10'000, 500, 77, 77},
      {with_fit(0.001, 1.0, 50), 0, 500, 77, 77},
      {with_fit(1e300, 100.0, 50), 10'000, 500, 77, 77},  // prediction not finite
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calibrated_llama_overall_timeout_secs(&c.record, c.n, c.max_tokens, c.default_secs), c.expected)
        << c.record.prefill_fit.a << " " << c.n << " " << c.default_secs;
    MlxCalibrationRecord mlx;
    mlx.prefill_fit = c.record.prefill_fit;
    mlx.decode_tok_s_mean = c.record.decode_tok_s_mean;
    EXPECT_EQ(calibrated_mlx_overall_timeout_secs(&mlx, c.n, c.max_tokens, c.default_secs), c.expected);
  }
  // Without a record there is nothing to predict from, so the default comes back unchanged.
  EXPECT_EQ(calibrated_llama_overall_timeout_secs(nullptr, 10'000, 500, 600), 600u);
  EXPECT_EQ(calibrated_mlx_overall_timeout_secs(nullptr, 10'000, 500, 600), 600u);
}

TEST(CalibratedTimeouts, CompactionTimeoutOfBothEngines) {
  struct Case {
    double a, b, decode_mean;
    std::uint64_t n, default_secs;
    std::optional<double> expected;
  };
  // The 20 s of decoding are 512 tokens at 25.6 per second. With a default of 500 the first row's
  // 330 s are too low and the default wins; the 3.0 is 0.002 × 1,000 × 1.5.
  const std::vector<Case> cases = {
      {0.002, 1.0, 25.6, 100'000, 60, 330.0},                                       // 200 s + 20 s, × 1.5
      {0.06, 1.0, 25.6, 100'000, 60, 7'200.0},                                      // 6,000 s of prefill: capped
      {0.002, 1.0, 25.6, 100'000, 500, 500.0},     {0.002, 1.0, 0, 1'000, 1, 3.0},  // prefill only, fractions kept
      {0.0, 1.0, 25.6, 100'000, 60, std::nullopt}, {0.002, 0.0, 25.6, 100'000, 60, std::nullopt},
      {0.002, 1.0, 25.6, 0, 60, std::nullopt},
  };
  for (const auto& c : cases) {
    LlamaCalibrationRecord llama = with_fit(c.a, c.b, c.decode_mean);
    MlxCalibrationRecord mlx;
    mlx.prefill_fit = llama.prefill_fit;
    mlx.decode_tok_s_mean = c.decode_mean;
    const auto from_llama = calibrated_llama_compaction_timeout(llama, c.n, c.default_secs);
    const auto from_mlx = calibrated_mlx_compaction_timeout(mlx, c.n, c.default_secs);
    // Both must be checked before count() is called, because reading an empty optional is
    // undefined.
    ASSERT_EQ(from_llama.has_value(), c.expected.has_value()) << c.a << " " << c.n;
    ASSERT_EQ(from_mlx.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_NEAR(from_llama->count(), *c.expected, 1e-9);
      EXPECT_EQ(from_mlx->count(), from_llama->count());
    }
  }
  // 0.00123 × 1,000 × 1.5 = 1.845: a zero rate adds no decoding time, and a zero default does not
  // raise the result.
  EXPECT_NEAR(calibrated_compaction_timeout({0.00123, 1.0}, 0, 1'000, 0)->count(), 1.845, 1e-12);
}

}  // namespace
}  // namespace zv::calibration
