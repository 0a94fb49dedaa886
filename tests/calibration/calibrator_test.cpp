// The calibrator: one run per model, cancel requests, and the statuses the routes report.
#include "calibration/calibrator.hpp"

#include <gtest/gtest.h>

namespace zv::calibration {
namespace {

// Drives a calibrator through its calls and checks what it reports for each model id. A run begins
// with try_start, moves on through set_step and set_progress, and ends with finish; request_cancel
// only raises a flag that is read through is_cancelled, and the run stays active until finish.
// Runs and flags are kept per id, so cancelling one model leaves another alone.
TEST(Calibrator, OneRunPerModelAndAFreshCancelFlagForTheNext) {
  LlamaCalibrator c;
  EXPECT_FALSE(c.request_cancel("m"));
  EXPECT_TRUE(c.try_start("m"));
  EXPECT_FALSE(c.try_start("m"));
  EXPECT_TRUE(c.try_start("other"));
  EXPECT_TRUE(c.is_calibrating("m"));
  EXPECT_FALSE(c.is_cancelled("m"));
  EXPECT_TRUE(c.request_cancel("m"));
  EXPECT_TRUE(c.is_cancelled("m"));
  EXPECT_FALSE(c.is_cancelled("other"));
  // Finishing drops the flag with the run, so the next try_start begins uncancelled.
  c.finish("m");
  EXPECT_FALSE(c.is_calibrating("m"));
  EXPECT_FALSE(c.is_cancelled("m"));
  EXPECT_TRUE(c.try_start("m"));
  EXPECT_FALSE(c.is_cancelled("m"));
  c.finish("nobody");  // changes nothing
  EXPECT_TRUE(c.is_calibrating("other"));
}

TEST(Calibrator, StatusesAndTheirDashboardForm) {
  MlxCalibrator c;
  EXPECT_EQ(json::dump(to_json(c.status("m"))), R"({"cancelling":false,"error":null,"progress":null,"step":"idle"})");

  c.set_progress("m", {1, 5, 2048});  // no status yet: ignored
  EXPECT_EQ(c.status("m"), CalibrationStatus{});

  ASSERT_TRUE(c.try_start("m"));
  c.set_step("m", CalibrationStep::running);
  c.set_progress("m", {1, 5, 2048});
  ASSERT_TRUE(c.request_cancel("m"));
  EXPECT_EQ(json::dump(to_json(c.status("m"))),
            R"({"cancelling":true,"error":null,"progress":{"completed_points":1,"current_target_tokens":2048,)"
            R"("total_points":5},"step":"running"})");

  c.set_step("m", CalibrationStep::idle);  // a cancelled run ends idle, without progress
  c.finish("m");
  EXPECT_EQ(c.status("m"), CalibrationStatus{});

  // set_step needs no active run, so a failure can still be recorded after finish.
  c.set_step("m", CalibrationStep::failed, "the model's server stopped");
  EXPECT_EQ(json::dump(to_json(c.status("m"))),
            R"({"cancelling":false,"error":"the model's server stopped","progress":null,"step":"failed"})");
  c.set_step("m", CalibrationStep::done);
  // No run is active, so the cancel is refused and the done step stays as it is.
  EXPECT_FALSE(c.request_cancel("m"));
  EXPECT_EQ(c.status("m").step, CalibrationStep::done);
}

}  // namespace
}  // namespace zv::calibration
