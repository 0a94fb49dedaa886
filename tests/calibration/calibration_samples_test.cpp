// The power-law fit: its two refusals and the fits it finds.
#include "calibration/calibration_samples.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zv::calibration {
namespace {

constexpr char SAME_SIZE[] =
    "every real sample landed at the same token count — a power-law fit needs real variance in the input size, "
    "refusing to fabricate one";

TEST(FitPowerLaw, RefusesTooFewPointsAndPointsOfOneSize) {
  struct Case {
    std::vector<std::pair<double, double>> points;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "only 0 real sample(s) — need at least 2 distinct points for a real fit, refusing to fabricate one"},
      {{{1000, 1.0}},
       "only 1 real sample(s) — need at least 2 distinct points for a real fit, refusing to fabricate one"},
      {{{2048, 1.0}, {2048, 1.1}, {2048, 0.9}}, SAME_SIZE},
      {{{100000, 10.0}, {100001, 10.0}}, SAME_SIZE},  // D is about 1e-10
  };
  for (const auto& c : cases) {
    const auto fit = fit_power_law(c.points);
    ASSERT_FALSE(fit.ok());
    EXPECT_EQ(fit.error(), c.error);
  }
}

TEST(FitPowerLaw, TwoPointsGiveTheCurveThroughBoth) {
  const auto fit = fit_power_law({{1000, 1.0}, {4000, 8.0}});
  ASSERT_TRUE(fit.ok()) << fit.error();
  EXPECT_NEAR(fit->b, 1.5, 1e-12);
  EXPECT_NEAR(fit->a, std::pow(1000.0, -1.5), 1e-15);
  EXPECT_NEAR(fit->predict(1000), 1.0, 1e-9);
  EXPECT_NEAR(fit->predict(4000), 8.0, 1e-9);
}

TEST(FitPowerLaw, ManyPointsOnALineAreFittedExactlyAndBadValuesCarryThrough) {
  std::vector<std::pair<double, double>> points;
  for (double n : {512.0, 1024.0, 4096.0, 16384.0}) points.emplace_back(n, 0.002 * std::pow(n, 1.1));
  const auto fit = fit_power_law(points);
  ASSERT_TRUE(fit.ok());
  EXPECT_NEAR(fit->a, 0.002, 1e-9);
  EXPECT_NEAR(fit->b, 1.1, 1e-9);
  // A zero time is not checked: its infinite logarithm shows in the fit, which the caller then refuses to store.
  const auto bad = fit_power_law({{1000, 0.0}, {4000, 8.0}});
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(is_finite(*bad));
}

}  // namespace
}  // namespace zv::calibration
