// The patch sets' result lines read back from stderr, their Live Log sentences and the patch alerts.
#include "engine/mlx/mlx_patch_results.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace zv::engine::mlx {
namespace {

// Log text that precedes the JSON on a result line. The two patch sets use different markers, and
// neither marker contains the other.
const std::string kQwen = R"(2026 - zorvane_qwen35_apply - INFO - ZORVANE_PATCH_RESULT )";
const std::string kGemma = R"(2026 - zorvane_gemma4_apply - INFO - ZORVANE_GEMMA4_PATCH_RESULT )";

// The lines are searched for the newest one that parses in full; an invalid line is passed over,
// not treated as the answer.
TEST(MlxPatchResultLines, NewestValidLineWins) {
  const std::string older =
      R"({"mlx_vlm":"0.6.17","matched":true,"attempted":2,"applied":2,"declined":[],"fusion":true})";
  struct Case {
    std::vector<std::string> lines;
    // Empty when no line should yield a record.
    std::optional<std::uint32_t> applied;
  };
  // In order: a broken newest line falls back to the older one, trailing spaces are tolerated,
  // trailing text is not, a line without "fusion" is rejected although its other fields are
  // present, and a line without the marker is ignored.
  const std::vector<Case> cases = {
      {{kQwen + older, kQwen + "{broken"}, 2},
      {{kQwen + older + "   "}, 2},
      {{kQwen + older + " trailing"}, std::nullopt},
      {{kQwen + R"({"mlx_vlm":"0.6.17","matched":true,"attempted":2,"applied":2,"declined":[]})"}, std::nullopt},
      {{"no marker"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto record = extract_qwen35_patch_result_from_log_lines(c.lines);
    EXPECT_EQ(record ? std::optional<std::uint32_t>(record->applied) : std::nullopt, c.applied) << c.lines.back();
  }
  // This line has neither "dormant" nor "off_by_default" nor a failed module, so those fields are
  // optional, unlike "fusion".
  const auto record = extract_qwen35_patch_result_from_log_lines({kQwen + older});
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->dormant.empty());
  EXPECT_TRUE(record->off_by_default.empty());
  EXPECT_FALSE(record->failed_module);
}

// Three reports run against the same stores, so each step also checks what happens to the alerts
// left by the one before.
TEST(MlxPatchReports, Qwen35WarnsAndAlertsForDeclinedModulesOnly) {
  log::LogStore log;
  log::PatchAlertStore alerts;
  // An alert from an earlier load of the same model, which the next report has to replace.
  alerts.push({"m", "qwen35_verify_token_tile", "preconditions not met", "0.6.17", "old", 1});
  const std::vector<std::string> lines = {
      kQwen + R"({"mlx_vlm":"0.6.17","matched":true,"attempted":8,"applied":6,"declined":["qwen35_moe_router"],)"
              R"("dormant":["qwen35_verify_sdpa_split"],"fusion":false})"};
  report_qwen35_patch_state({"m", "Model"}, lines, log, alerts, false, 42);
  // The newest entry comes first, which is why the later reports can be read from the front as
  // well.
  const auto entry = log.list().front();
  EXPECT_EQ(entry.status, "warn");
  EXPECT_EQ(entry.summary,
            "Model: 6/8 speed patches applied (mlx-vlm 0.6.17). Unapplied (preconditions not met): qwen35_moe_router. "
            "Dormant (applied, but need a drafter this load does not have): qwen35_verify_sdpa_split.");
  const auto list = alerts.list();
  // One alert in total: the earlier one is gone, and the dormant module raised none because it did
  // apply.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].module, "qwen35_moe_router");
  EXPECT_EQ(list[0].detail, "preconditions not met");
  EXPECT_EQ(list[0].message,
            "Model is serving unpatched: qwen35_moe_router did not apply on mlx-vlm 0.6.17. Costs real tok/s.");

  // Only off-by-default entries: ok, and the earlier alerts go.
  report_qwen35_patch_state({"m", "Model"},
                            {kQwen + R"({"mlx_vlm":"0.6.17","matched":true,"attempted":1,"applied":1,"declined":[],)"
                                     R"("off_by_default":["qwen35_moe_router"],"fusion":false})"},
                            log, alerts, false, 43);
  EXPECT_EQ(log.list().front().status, "ok");
  EXPECT_TRUE(alerts.list().empty());

  // No line: a warning and the no-result alert, unless the launch went through the DFlash launcher.
  report_qwen35_patch_state({"m", "Model"}, {}, log, alerts, true, 44);
  // The list was already empty, so this shows that the DFlash launch added no alert; the same call
  // with false adds one.
  EXPECT_TRUE(alerts.list().empty());
  report_qwen35_patch_state({"m", "Model"}, {}, log, alerts, false, 44);
  ASSERT_EQ(alerts.list().size(), 1u);
  // With no result line there is no single patch to name, so the alert carries the name of the
  // apply module.
  EXPECT_EQ(alerts.list()[0].module, "zorvane_qwen35_apply");
  EXPECT_EQ(alerts.list()[0].detail, "no result line emitted");
}

// The four cases cover the outcomes: not matched and dormant are "ok", failed and declined are
// "warn". What separates the last two is whether failure_detail is present.
TEST(MlxPatchReports, Gemma4Texts) {
  struct Case {
    std::string json;
    std::string status;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {R"({"mlx_vlm":"0.6.17","matched":false,"applied":false})", "ok",
       "G: gemma4 exact-verify patch does not apply to this model (mlx-vlm 0.6.17)."},
      {R"({"mlx_vlm":"0.6.17","matched":true,"applied":true,"dormant":true})", "ok",
       "G: gemma4 exact-verify patch applied (mlx-vlm 0.6.17), but DORMANT this launch \u2014 no drafter present, so "
       "speculative_verify=True never fires."},
      {R"({"mlx_vlm":"0.6.17","matched":true,"applied":false,"failure_detail":"boom"})", "warn",
       "G: gemma4 exact-verify patch FAILED (boom) on mlx-vlm 0.6.17 \u2014 serving without exact speculative-verify "
       "support."},
      {R"({"mlx_vlm":"0.6.17","matched":true,"applied":false})", "warn",
       "G: gemma4 exact-verify patch declined (preconditions not met) on mlx-vlm 0.6.17 \u2014 serving without exact "
       "speculative-verify support."},
  };
  for (const auto& c : cases) {
    // Fresh stores for each case, so that the front entry and the alert count belong to this
    // report alone.
    log::LogStore log;
    log::PatchAlertStore alerts;
    report_gemma4_patch_state({"m", "G"}, {kGemma + c.json}, log, alerts, false, 1);
    EXPECT_EQ(log.list().front().status, c.status) << c.json;
    EXPECT_EQ(log.list().front().summary, c.summary) << c.json;
    // Alerts follow the status: one for a warning, none otherwise.
    EXPECT_EQ(alerts.list().size(), c.status == "warn" ? 1u : 0u);
    if (c.status == "warn") {
      // The failure's own text is passed on as the detail; a decline has none and gets the fixed
      // wording.
      EXPECT_EQ(alerts.list()[0].detail, c.json.find("boom") != std::string::npos ? "boom" : "preconditions not met");
    }
  }
}

TEST(MlxPinnedVersion, ExactMatchOnly) {
  // An unknown version counts as a mismatch.
  EXPECT_FALSE(mlx_vlm_version_matches_pinned(std::nullopt));
  EXPECT_TRUE(mlx_vlm_version_matches_pinned("0.6.17"));
  // The pinned version is a prefix of this one, so a comparison by prefix would wrongly accept it.
  EXPECT_FALSE(mlx_vlm_version_matches_pinned("0.6.170"));
}

}  // namespace
}  // namespace zv::engine::mlx
