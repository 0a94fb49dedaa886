// Tables of MLX engine stderr lines and the records the gateway reads from them.
#include "engine/mlx/mlx_stderr_protocol.hpp"

#include <gtest/gtest.h>

namespace zv::engine::mlx {
namespace {

using Sample = stream::PrefillProgressSample;

// Feeds literal engine log lines to the parsers and compares the records they return. The
// single-line parsers give an empty optional when a line does not count, while the functions that
// take a list of lines pick the one that decides. The later tests go on from there: a DraftIntent
// becomes a DrafterOutcome, and the report builder joins both with the tuning and the log lines.
// Nearly all of these calls depend on their arguments alone; EngagedWitness is the exception, as
// it remembers what it saw between calls.
TEST(MlxPrefillProgressLine, Table) {
  // Samples carry a hash of the request id and not its text, so the expected rows need the same
  // hash function as the parser.
  const auto key = request_key_of("r1");
  struct Case {
    std::string line;
    // The values stand in the order total tokens, request key, tokens processed, completed flag.
    std::optional<Sample> expected;
  };
  // Both sides of the slash must have text, but only the count must be a number: "1024/abc" keeps
  // 1024 and drops the total. A leading plus is accepted and a minus is not. A completed line
  // reports its prompt tokens as both total and processed, and the closing bracket after 900 does
  // no harm. When a progress and a completed message share one line, the progress message decides,
  // giving 3 of 10 and not completed.
  const std::vector<Case> cases = {
      {"INFO Prefill progress: tokens=1024/4096 request=r1", Sample{4096, key, 1024, false}},
      {"Prefill progress: tokens=1024/abc", Sample{std::nullopt, std::nullopt, 1024, false}},
      {"Prefill progress: tokens=/4096", std::nullopt},
      {"Prefill progress: tokens=1024/", std::nullopt},
      {"Prefill progress: tokens=+5/9", Sample{9, std::nullopt, 5, false}},
      {"Prefill progress: tokens=-5/9", std::nullopt},
      {"Prefill progress: done", std::nullopt},
      {"Prefill completed: (request=r1 prompt_tokens=900) cached_tokens=0", Sample{900, key, 900, true}},
      {"Prefill started: prompt_tokens=77", Sample{77, std::nullopt, 0, false}},
      {"Prefill started: prompt_tokens=x", std::nullopt},
      {"Prefill progress: tokens=3/10 then Prefill completed: prompt_tokens=10", Sample{10, std::nullopt, 3, false}},
      {"Decode completed: generated_tokens=3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_prefill_progress_line(c.line), c.expected) << c.line;
  // An empty request id hashes to the start value.
  EXPECT_EQ(parse_prefill_progress_line("Prefill started: prompt_tokens=1 request=")->request_id,
            0x14650fb0739d0383ULL);
  // The first match of the key wins, and its value ends at a space or a slash.
  EXPECT_EQ(text_after_key("a key=x b key=y", "key="), "x");
  EXPECT_EQ(text_after_key("a key=x/y", "key="), "x");
  EXPECT_EQ(text_after_key("nothing", "key="), std::nullopt);
}

TEST(MlxDflashCompletion, RestoredTokensAndTimings) {
  // The rates are consistent: 500 real plus 1000 restored make 1500 logical.
  const std::string conforming =
      "[dflash] decode 41.8 tok/s | 512 tokens | prompt: 30000 tokens | prefill logical 1500.0 tok/s | prefill real "
      "500.0 tok/s | prefill restored 1000.0 tok/s";
  auto parsed = parse_dflash_completion(conforming);
  ASSERT_TRUE(parsed);
  // The restored share of the logical rate is applied to the prompt: 30000 * 1000 / 1500 = 20000.
  EXPECT_EQ(parsed->restored_tokens, 20000u);
  // Prefill time is the whole prompt over the logical rate: 30000 / 1500 = 20 seconds.
  EXPECT_DOUBLE_EQ(parsed->prefill_seconds, 20.0);
  // 512 tokens at 41.8 per second take about 12.249 seconds, hence the tolerance.
  EXPECT_NEAR(*parsed->decode_seconds, 12.25, 0.01);
  // Rates that do not add up within 0.2 restore nothing.
  auto off = parse_dflash_completion(
      "[dflash] decode 10 tok/s | 5 tokens | prompt: 100 tokens | prefill logical 100 tok/s | prefill real 50.3 tok/s "
      "| prefill restored 50 tok/s");
  // 50.3 + 50 = 100.3 misses the logical rate of 100 by 0.3. The line still parses, and only the
  // restored count falls to zero.
  ASSERT_TRUE(off);
  EXPECT_EQ(off->restored_tokens, 0u);
  // Without the prefill rates the line is not a completion at all, unlike the mismatch above.
  EXPECT_FALSE(parse_dflash_completion("[dflash] decode 10 tok/s | 5 tokens | prompt: 100 tokens"));
}

TEST(MlxTimings, NewestValidLineWinsAndDflashLinesEndTheWalk) {
  const std::vector<std::string> decode_lines = {
      "Decode completed: generated_tokens=7 elapsed=0.5s rate=14.0",
      "Decode completed: generated_tokens=9 elapsed=0.5 rate=18.0",  // no trailing "s": skipped
  };
  // The walk starts at the last line, skips it as malformed and goes on to the older one.
  EXPECT_EQ(extract_decode_timing_from_log_lines(decode_lines), (DecodeTiming{7, 0.5, 14.0}));
  // A DFlash2 line without a decode rate gives prefill timing but ends the decode walk with nothing.
  const std::vector<std::string> dflash = {
      "Decode completed: generated_tokens=7 elapsed=0.5s rate=14.0",
      "[dflash] decode fast | 5 tokens | prompt: 100 tokens | prefill logical 100 tok/s | prefill real 60 tok/s | "
      "prefill restored 40 tok/s"};
  // "decode fast" holds no number, and the older valid decode line is deliberately not used in its
  // place.
  EXPECT_EQ(extract_decode_timing_from_log_lines(dflash), std::nullopt);
  // The same line is complete for prefill: 60 + 40 = 100, so 40 of 100 tokens were restored, in
  // 100 / 100 = 1.0 second.
  EXPECT_EQ(extract_prefill_timing_from_log_lines(dflash), (PrefillTiming{100, 40, 1.0, 100.0}));
  const std::vector<std::string> prefill = {
      "Prefill completed: prompt_tokens=900 cached_tokens=100 elapsed=2.0s rate=450.0 request=a"};
  // The order is prompt tokens, cached tokens, seconds, rate. The 100 cached tokens are not taken
  // off the 900.
  EXPECT_EQ(extract_prefill_timing_from_log_lines(prefill), (PrefillTiming{900, 100, 2.0, 450.0}));
}

TEST(MlxEngagedWitness, FirstEngagedLineWins) {
  EngagedWitness witness;
  witness.observe("nothing here");
  EXPECT_EQ(witness.text(), std::nullopt);
  // The whole line is kept, with its time stamp and logger name, and the second engaged line does
  // not replace it.
  witness.observe("2026 INFO zorvane.patch: [verify-token-tile] engaged (first use)");
  witness.observe("[gdn-prework] engaged");
  EXPECT_EQ(witness.text(), "2026 INFO zorvane.patch: [verify-token-tile] engaged (first use)");
}

TEST(MlxDflashResultMarkers, NewestLineOnlyAndMetrics) {
  const std::vector<std::string> lines = {
      R"(ZORVANE_DFLASH_DRAFT_BF16_RESULT {"applied": true, "detail": "x"})",
      R"(ZORVANE_DFLASH_DRAFT_BF16_RESULT {"applied": tru)",
      R"(ZORVANE_MLX_LM_MTP_SANITIZE_RESULT {"applied": true})",
      R"(ZORVANE_DFLASH_BLOCK_TOKENS_RESULT {"applied": "yes"})",
  };
  // The newest line for this marker is cut off in the middle of its JSON. The result is unknown;
  // the older "true" must not be reported for it.
  EXPECT_EQ(dflash_patch_applied_from_stderr(lines, kDraftBf16Marker), std::nullopt);
  // Lines of other markers that come later do not hide this one, since each marker looks at its
  // own lines.
  EXPECT_EQ(dflash_patch_applied_from_stderr(lines, kMtpSanitizeMarker), true);
  // Only a JSON boolean counts, so the string "yes" leaves the result unknown.
  EXPECT_EQ(dflash_patch_applied_from_stderr(lines, kBlockTokensMarker), std::nullopt);
  EXPECT_EQ(dflash_patch_applied_from_stderr({}, kBlockTokensMarker), std::nullopt);

  // Each field is read on its own: the number 4 is not a usable draft_quant, yet the dtype beside
  // it survives.
  EXPECT_EQ(dflash_metrics_readback_from_json(
                json::parse(R"({"server":{"draft_load_dtype":"float16","draft_quant":4}})").value()),
            (DflashMetricsReadback{"float16", std::nullopt}));
  // One positive counter is enough to count as engaged, whichever of the two it is. Zeros, a null
  // last_request and a missing one all give false, not an error.
  for (auto [text, engaged] :
       std::vector<std::pair<std::string, bool>>{{R"({"last_request":{"tokens_per_cycle":1.5}})", true},
                                                 {R"({"last_request":{"cycles":2}})", true},
                                                 {R"({"last_request":{"cycles":0,"tokens_per_cycle":0}})", false},
                                                 {R"({"last_request":null})", false},
                                                 {R"({})", false}}) {
    EXPECT_EQ(dflash_runtime_engaged_from_metrics(json::parse(text).value()), engaged) << text;
  }
}

TEST(MlxEngineCommandLine, ModelIdFromTheModelsPath) {
  const auto* spec = models::mlx_catalog::find_spec("gemma-4-26b-a4b-qat-4bit");
  // The spec is dereferenced below, so a missing catalog entry has to stop the test here.
  ASSERT_NE(spec, nullptr);
  // The directory name is mapped back to the catalog id, and the slash at the end of the path is
  // ignored.
  EXPECT_EQ(model_id_from_engine_command_line("/x/python /x/zorvane_mlx_launcher.py --model models/" + spec->dir_name +
                                              "/ --port 8746"),
            spec->id);
  // "--model-dir" merely begins like "--model" and must not match it.
  EXPECT_EQ(model_id_from_engine_command_line("python launcher.py --model-dir models/" + spec->dir_name), std::nullopt);
  EXPECT_EQ(model_id_from_engine_command_line("python launcher.py --model models/unknown --port 1"), std::nullopt);
}

TEST(MlxVoduredovaReport, PlainLoadSummaryAndSignature) {
  const auto* spec = models::mlx_catalog::find_spec("gemma-4-26b-a4b-qat-4bit");
  ASSERT_NE(spec, nullptr);
  // The marker sits behind a logger prefix, so the JSON has to be found inside the line.
  const std::vector<std::string> lines = {
      R"(x - zorvane_qwen35_apply - INFO - ZORVANE_PATCH_RESULT {"mlx_vlm":"0.6.17","matched":true,"attempted":4,"applied":3,"declined":["qwen35_moe_router"],"fusion":false})"};
  const DraftIntent intent{DraftIntent::Variant::NoDrafter};
  const auto outcome = DrafterOutcome::from_intent(intent);
  settings::MlxTuning tuning;
  auto report = build_voduredova_report({*spec, intent, outcome, tuning, false, lines, "0.6.17", true, std::nullopt});
  EXPECT_EQ(report.path, "plain");
  EXPECT_EQ(report.off_reason, "not_declared");
  EXPECT_EQ(report.engine_pin, "0.6.17");
  EXPECT_EQ(report.signature.find(" speculative="), std::string::npos);
  EXPECT_EQ(report.signature.find(" drafter_engaged="), std::string::npos);
  // The 3/4 is applied over attempted from the result line; the declined name is not shown in the
  // message.
  EXPECT_EQ(voduredova_load_report_live_log_message("Gemma", report),
            "Voduredova: Gemma \u00b7 plain \u00b7 off (not_declared) \u00b7 qwen3.5 3/4 applied");
  // The first 40 characters fix the key order, with path ahead of off_reason.
  EXPECT_EQ(json::to_string(report).substr(0, 40), R"({"path":"plain","off_reason":"not_declar)");

  // A DFlash2 load: knobs confirmed or withheld by the result lines, and the patch count.
  const DraftIntent dflash{DraftIntent::Variant::Engage, "/d", std::nullopt, DrafterKind::dflash2};
  const std::vector<std::string> dflash_lines = {R"(ZORVANE_DFLASH_BLOCK_TOKENS_RESULT {"applied": true})",
                                                 R"(ZORVANE_DFLASH_DRAFT_BF16_RESULT {"applied": false})"};
  // The last argument is a 40-digit commit, of which the pin below keeps the first 12 digits.
  auto engaged = build_voduredova_report({*spec, dflash, DrafterOutcome::from_intent(dflash), tuning, true,
                                          dflash_lines, "0.6.17", true, DflashMetricsReadback{"float16", "w4"},
                                          "0123456789abcdef0123456789abcdef01234567"});
  EXPECT_EQ(engaged.engine_pin, "dflash-mlx@0123456789ab");
  // A build that pins no commit names the engine and no commit.
  EXPECT_EQ(build_voduredova_report({*spec, dflash, DrafterOutcome::from_intent(dflash), tuning, true, dflash_lines,
                                     "0.6.17", true, std::nullopt, ""})
                .engine_pin,
            "dflash-mlx@");
  // A knob is listed as applied only with its result line behind it: block tokens said true, the
  // draft line said false and so lands in the withheld list.
  EXPECT_EQ(engaged.knobs_applied, std::vector<std::string>{"dflash_block=4"});
  EXPECT_EQ(engaged.knobs_withheld, std::vector<std::string>{"dflash_draft=w4"});
  EXPECT_TRUE(engaged.dflash_draft_degraded_to_float16);
  EXPECT_EQ(engaged.dflash_runtime_engaged, false);
  // The 3 is not the number of result lines, as only two were given; one of them said true.
  EXPECT_EQ(
      voduredova_load_report_live_log_message("G", engaged),
      "Voduredova: G \u00b7 dflash_serve \u00b7 dflash_block=4 \u00b7 withheld: dflash_draft=w4 \u00b7 1/3 dflash "
      "patches applied");
}

TEST(MlxDrafterOutcome, RejectedByTheEngineAndIntents) {
  const DrafterOutcome engaged{DrafterOutcome::Variant::Engaged, "/m/draft"};
  const std::vector<std::string> lines = {"  Speculative drafter is incompatible with the target model: x  "};
  // Only the log reveals the refusal, so an outcome recorded as engaged is corrected afterwards.
  // The engine's text is trimmed and joined to the drafter path.
  const auto rejected = reclassify_drafter_outcome_from_stderr(engaged, lines);
  EXPECT_EQ(rejected.variant, DrafterOutcome::Variant::RejectedByEngine);
  EXPECT_EQ(drafter_line(rejected, "m")->detail,
            "/m/draft \u2014 Speculative drafter is incompatible with the target model: x");
  // No installed version was given, which the detail text shows as "unknown".
  const auto mismatch = DrafterOutcome::from_intent({DraftIntent::Variant::MlxVlmMismatch, "/d", std::nullopt});
  EXPECT_EQ(drafter_line(mismatch, "m")->detail, "/d \u2014 installed mlx-vlm: unknown, expected: 0.6.17");
  // engaged() has three states: a mismatch is a definite false, while a default outcome has no
  // answer and gives no drafter line.
  EXPECT_EQ(mismatch.engaged(), false);
  EXPECT_EQ(DrafterOutcome{}.engaged(), std::nullopt);
  EXPECT_FALSE(drafter_line(DrafterOutcome{}, "m"));

  const auto* mtp = models::mlx_catalog::find_spec("qwen3.6-35b-a3b-mxfp4");
  ASSERT_TRUE(mtp && mtp->drafter);
  DraftFacts facts;
  // The flag beside the path tells whether the weights are there. The steps below clear one
  // obstacle at a time and so fix the order of the checks: weights, setting, version.
  facts.mtp_drafter = std::pair<std::string, bool>{"/mtp", false};
  EXPECT_EQ(resolve_draft_intent(*mtp, facts).variant,
            DraftIntent::Variant::WeightsMissing);  // even with the setting off
  facts.mtp_drafter->second = true;
  EXPECT_EQ(resolve_draft_intent(*mtp, facts).variant, DraftIntent::Variant::DisabledInSettings);
  facts.speculative_enabled = true;
  // An installed version that is not known counts as a mismatch.
  EXPECT_EQ(resolve_draft_intent(*mtp, facts).variant, DraftIntent::Variant::MlxVlmMismatch);
  facts.installed_mlx_vlm_version = "0.6.17";
  EXPECT_TRUE(resolve_draft_intent(*mtp, facts).engages(DrafterKind::mlx_mtp));
}

}  // namespace
}  // namespace zv::engine::mlx
