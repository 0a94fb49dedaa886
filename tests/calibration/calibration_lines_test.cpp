// The run's Live Log texts with their number formats.
#include "calibration/calibration_lines.hpp"

#include <gtest/gtest.h>

namespace zv::calibration {
namespace {

TEST(CalibrationLines, PointLinesAndTheirNumbers) {
  // The prompt size in the text is the sum of the first two numbers, 4000 evaluated plus 96
  // cached, so 4096. The time 2.005 prints as 2.00 because its nearest double lies just below
  // 2.005.
  ProbeTimings t{4000, 96, 2.005, 1995.0123, ProbeDecode{200, 4.0, 50.04}};
  // The size after the tilde is the planned one, and the share is taken from it: 4096 of 65536 is
  // 6.25%, printed as 6%.
  EXPECT_EQ(run_lines::llama_point_measured(4096, 65536, t),
            "calibration point ~4096 tokens (6% of the real 65536-token per-slot ceiling): real prompt_tokens=4096 "
            "cached_tokens=96 prefill=2.00s (1995.0 tok/s), decode 200 tokens in 4.00s (50.0 tok/s)");
  t.decode.reset();
  // Without a decode measurement the whole decode clause goes, comma included. The timings are
  // otherwise unchanged, so the real count stays 4096 while the planned size is now 6554.
  EXPECT_EQ(run_lines::llama_point_measured(6554, 65536, t),
            "calibration point ~6554 tokens (10% of the real 65536-token per-slot ceiling): real prompt_tokens=4096 "
            "cached_tokens=96 prefill=2.00s (1995.0 tok/s)");
  EXPECT_EQ(run_lines::point_out_of_time(58982, 271.6, 5),
            "calibration point ~58982 tokens ran out of time after 272s — stopping here rather than trying the larger "
            "remaining point(s), which are strictly slower and cannot finish either. Keeping the 5 point(s) already "
            "measured.");
  // The extension holds the tokens, the share in percent and the predicted seconds: 95% of 65536
  // is about 62259, and 62.259 s prints as 62s.
  EXPECT_EQ(run_lines::ladder_extended({62259, 95, 62.259}, 7),
            "extending the ladder to the ~62259-token edge (95% of real context) — the 7 point(s) already measured "
            "predict about 62s, which fits the remaining budget");
  // The text names the 300 s probe limit, while the skip rule still probes a prediction of 330 s;
  // 330.01 is just past that and prints as 330s.
  EXPECT_EQ(run_lines::point_skipped(LLAMA_RUN_LIMITS, 33001, 2, 330.01, 1100.4),
            "skipping the ~33001-token point — the 2 point(s) already measured predict about 330s for it, past what "
            "one probe (300s) or the time left in this run (1100s) allows. Stopping here with real data rather than "
            "spending the budget to fail.");
  EXPECT_EQ(run_lines::budget_exceeded(LLAMA_RUN_LIMITS, 3, 7),
            "calibration's overall 20-minute time budget was exceeded after 3/7 real points — stopping here with "
            "partial data rather than running unbounded");
  // The minutes come from the limits passed in, so the same function says 20 for one engine and 35
  // for the other.
  EXPECT_EQ(run_lines::budget_exceeded(MLX_RUN_LIMITS, 2, 5),
            "calibration's overall 35-minute time budget was exceeded after 2/5 real points — stopping here with "
            "partial data rather than running unbounded");
  EXPECT_EQ(run_lines::point_skipped(MLX_RUN_LIMITS, 45000, 2, 607.2, 1500.4),
            "skipping the ~45000-token point — the 2 point(s) already measured predict about 607s for it, past what "
            "one probe (420s) or the time left in this run (1500s) allows. Stopping here with real data rather than "
            "spending the budget to fail.");
  // This engine's line has no share of a context and gives seconds to one decimal, not two: 20.04
  // becomes 20.0 and 1.55 becomes 1.6.
  t = ProbeTimings{9988, 12, 20.04, 499.26, ProbeDecode{31, 1.55, 20.0}};
  EXPECT_EQ(run_lines::mlx_point_measured(10000, t),
            "calibration point ~10000 tokens: real prompt_tokens=10000 cached_tokens=12 prefill=20.0s (499.3 tok/s), "
            "decode 31 tokens in 1.6s (20.0 tok/s)");
  EXPECT_EQ(run_lines::no_engine_port("m", 2),
            "the model server for 'm' reports Running with no engine port after 2 points — stopping with partial data");
  // A stop before the first point is worded like a later one, with 0 as the count.
  EXPECT_EQ(run_lines::stopped_by_user(0, 7),
            "calibration stopped by the user after 0/7 real points — keeping whatever complete points were measured");
}

TEST(CalibrationLines, OutcomeLines) {
  // Fewer points than planned, 3 of 7, make the record partial; the last argument adds only the
  // words that the user stopped it.
  EXPECT_EQ(run_lines::record_stored("Qwen 3", 3, 7, true),
            "Calibration for Qwen 3 (stopped by you) finished with PARTIAL data — 3/7 real prefill sample(s) collected "
            "and persisted (see any warnings above for why) — the resulting fit was measured over a narrower range "
            "than intended and may be less precise, especially near the top of the model's real context");
  EXPECT_EQ(run_lines::record_stored("Qwen 3", 7, 7, false),
            "Calibration for Qwen 3 complete — 7/7 real prefill sample(s) collected and persisted");
  // The final 7 is the size of the stored calibration, apart from the 7 points planned. Five new
  // points would narrow it, so the old one stays, as keeps_new_record decides for the same
  // numbers.
  EXPECT_EQ(run_lines::record_discarded("Qwen 3", 5, 7, true, 7),
            "Calibration for Qwen 3 ended early with 5/7 point(s) after you stopped it — discarded rather than replace "
            "the existing 7-point calibration with a narrower one, which is still in effect");
  // The reason is quoted as given, inside the closing brackets.
  EXPECT_EQ(run_lines::stopped_early("Qwen 3", "only 0 real sample(s)"),
            "Calibration for Qwen 3 stopped before it had enough points to fit — left uncalibrated (last error seen: "
            "only 0 real sample(s))");
  EXPECT_EQ(run_lines::persist_error("disk full"), "measured but failed to persist: disk full");
}

}  // namespace
}  // namespace zv::calibration
