// Both engines' run plans: ladders, the filler prompts' exact sizes, the skip, stop and extension rules, the
// probe's timing report and whether a finished run's record is kept.
#include "calibration/calibration_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zv::calibration {
namespace {

constexpr char NONCE[] = "0f8c2a3e-5b7d-4c1a-9e2f-123456789abc";

TEST(CalibrationPlan, Ladders) {
  struct Case {
    std::uint64_t real_ctx;
    std::vector<std::uint64_t> ladder;
  };
  const std::vector<Case> cases = {
      {65536, {4096, 6554, 12288, 16384, 32768, 49152, 58982}},
      {3000, {300, 750, 1500, 2250, 2700, 3000}},
      {4097, {410, 1024, 2049, 3073, 3687, 4096, 4097}},  // halves away from zero: 2048.5 -> 2049
      {1, {1}},
      {0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(llama_calibration_ladder(c.real_ctx), c.ladder) << c.real_ctx;
  const std::vector<Case> mlx_cases = {
      {262144, {10000, 25000, 45000, 50000, 80000}},
      {30000, {10000, 25000, 30000}},
      {10000, {10000}},
      {0, {}},
  };
  for (const auto& c : mlx_cases) EXPECT_EQ(mlx_calibration_ladder(c.real_ctx), c.ladder) << c.real_ctx;
  EXPECT_EQ(round_tokens(-3), 0u);
  EXPECT_EQ(round_tokens(std::nan("")), 0u);
  EXPECT_EQ(round_tokens(1e30), UINT64_MAX);
}

TEST(CalibrationPlan, FillerPromptSizes) {
  const auto synthetic_filler_prompt = [](std::uint64_t target, std::string_view nonce) {
    return calibration::synthetic_filler_prompt(LLAMA_FILLER, target, nonce);
  };
  const std::string header = synthetic_filler_prompt(0, NONCE);
  EXPECT_EQ(header.size(), 440u);
  EXPECT_EQ(header.rfind("Zorvane llama.cpp calibration probe, nonce=0f8c2a3e-5b7d-4c1a-9e2f-123456789abc. ", 0), 0u);
  EXPECT_EQ(synthetic_filler_prompt(110, NONCE), header);

  const std::string prompt = synthetic_filler_prompt(4096, NONCE);
  EXPECT_EQ(prompt.size(), 16508u);
  EXPECT_EQ(prompt.substr(440, 156),
            "calibration filler line 00000000 — the quick brown fox jumps over the lazy dog while Zorvane measures "
            "real llama.cpp prefill and decode latency at scale.\n");
  EXPECT_EQ(prompt.substr(prompt.size() - 156, 33), "calibration filler line 00000102 ");
  EXPECT_EQ(synthetic_filler_prompt(111, NONCE).size(), 440u + 156u);

  // MLX: a 434-byte header and 146-byte lines.
  const std::string mlx = calibration::synthetic_filler_prompt(MLX_FILLER, 10000, NONCE);
  EXPECT_EQ(mlx.size(), 40000u);
  EXPECT_EQ(mlx.rfind("Zorvane MLX calibration probe, nonce=0f8c2a3e-5b7d-4c1a-9e2f-123456789abc. ", 0), 0u);
  EXPECT_EQ(mlx.substr(434, 146),
            "calibration filler line 00000000 — the quick brown fox jumps over the lazy dog while Zorvane measures "
            "real prefill and decode latency at scale.\n");
  EXPECT_EQ(mlx.substr(mlx.size() - 146, 33), "calibration filler line 00000270 ");
  EXPECT_EQ(calibration::synthetic_filler_prompt(MLX_FILLER, 100, NONCE).size(), 434u);
  EXPECT_EQ(calibration::synthetic_filler_prompt(MLX_FILLER, 109, NONCE).size(), 580u);
}

std::vector<PrefillSample> linear_samples(double secs_per_token) {
  // Two points on t = secs_per_token × n.
  return {{1000, 0, 1000 * secs_per_token, 1 / secs_per_token}, {4000, 0, 4000 * secs_per_token, 1 / secs_per_token}};
}

TEST(CalibrationPlan, SkipStopAndExtensionRules) {
  const auto samples = linear_samples(0.01);  // 10,000 tokens -> 100 s
  const RunLimits& llama = LLAMA_RUN_LIMITS;
  // 330 s is probed, anything above is not; a prediction equal to the time left is probed.
  EXPECT_EQ(unaffordable_prediction(llama, samples, 33000, 1200), std::nullopt);
  EXPECT_NEAR(unaffordable_prediction(llama, samples, 33001, 1200).value(), 330.01, 1e-6);
  EXPECT_EQ(unaffordable_prediction(llama, samples, 10000, 100), std::nullopt);
  EXPECT_TRUE(unaffordable_prediction(llama, samples, 10000, 99.5));
  EXPECT_TRUE(unaffordable_prediction(llama, samples, 10, -5));  // past the deadline nothing is left
  EXPECT_EQ(unaffordable_prediction(llama, {samples[0]}, 1'000'000, 1), std::nullopt);  // one sample: probe it
  EXPECT_EQ(unaffordable_prediction(llama, {samples[0], samples[0]}, 1'000'000, 1), std::nullopt);  // no fit

  EXPECT_TRUE(failed_point_ends_run(llama, 270.0));
  EXPECT_FALSE(failed_point_ends_run(llama, 269.9));

  // MLX: 100 s at 10000 and 300 s at 25000 tokens predict about 607 s for 45000, past the 462 s limit; 20 s and
  // 60 s predict about 242 s for 80000, within it.
  const std::vector<PrefillSample> slow = {{10000, 0, 100, 100}, {25000, 0, 300, 83}};
  EXPECT_NEAR(unaffordable_prediction(MLX_RUN_LIMITS, slow, 45000, 2000).value(), 607.0, 0.1);
  const std::vector<PrefillSample> quick = {{10000, 0, 20, 500}, {25000, 0, 60, 416}};
  EXPECT_EQ(unaffordable_prediction(MLX_RUN_LIMITS, quick, 80000, 2000), std::nullopt);
  EXPECT_EQ(MLX_RUN_LIMITS.skip_predicted_secs, 462.00000000000006);
  EXPECT_TRUE(failed_point_ends_run(MLX_RUN_LIMITS, 378.0));
  EXPECT_FALSE(failed_point_ends_run(MLX_RUN_LIMITS, 377.9));

  // 65,536 tokens: after 58982 comes the 95 % edge, after that the whole context, then nothing.
  const auto fast = linear_samples(0.001);
  const auto edge = edge_extension(58982, 65536, fast, 1000);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->tokens, 62259u);
  EXPECT_EQ(edge->share_percent, 95u);
  EXPECT_NEAR(edge->predicted_secs, 62.259, 1e-6);
  const auto full = edge_extension(62259, 65536, fast, 1000);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->tokens, 65536u);
  EXPECT_EQ(full->share_percent, 100u);
  EXPECT_EQ(edge_extension(65536, 65536, fast, 1000), std::nullopt);
  EXPECT_EQ(edge_extension(3000, 3000, fast, 1000), std::nullopt);  // 95 % of 3000 is below the last point
  EXPECT_EQ(edge_extension(58982, 65536, fast, 60), std::nullopt);  // does not fit the time left
  EXPECT_EQ(edge_extension(58982, 65536, {fast[0]}, 1000), std::nullopt);
}

TEST(CalibrationPlan, ProbeTimings) {
  const auto read = [](const std::string& text) { return read_probe_timings(json::parse(text).value()); };
  const auto full = read(R"({"timings":{"prompt_n":4000,"cache_n":96,"prompt_ms":2000,"prompt_per_second":2000.5,)"
                         R"("predicted_n":200,"predicted_ms":4000.0,"predicted_per_second":50}})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->prompt_tokens(), 4096u);
  EXPECT_EQ(prefill_sample_of(*full), (PrefillSample{4096, 96, 2.0, 2000.5}));
  EXPECT_EQ(decode_sample_of(*full), (DecodeSample{4096, 200, 4.0, 50.0}));

  // No cache_n: 0 cached; no rates: computed; a short decode is no sample; no decode at all without predicted_n.
  const auto lean = read(R"({"timings":{"prompt_n":1000,"prompt_ms":500,"predicted_n":31,"predicted_ms":310}})");
  ASSERT_TRUE(lean.ok());
  EXPECT_EQ(prefill_sample_of(*lean), (PrefillSample{1000, 0, 0.5, 2000.0}));
  ASSERT_TRUE(lean->decode);
  EXPECT_EQ(lean->decode->rate_tok_s, 100.0);
  EXPECT_EQ(decode_sample_of(*lean), std::nullopt);
  EXPECT_FALSE(read(R"({"timings":{"prompt_n":1,"prompt_ms":1,"predicted_n":0,"predicted_ms":1}})")->decode);

  // A prompt served wholly from the cache reports no time: the probe succeeds but yields no sample.
  const auto cached = read(R"({"timings":{"prompt_n":0,"cache_n":4096,"prompt_ms":0}})");
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->prefill_rate, 0.0);
  EXPECT_EQ(prefill_sample_of(*cached), std::nullopt);

  struct Refusal {
    std::string text, error;
  };
  const std::vector<Refusal> refusals = {
      {R"({"choices":[]})",
       "response had no real 'timings' object — this llama-server build may not report it, and calibration refuses "
       "to fabricate elapsed-time data"},
      {R"({"timings":{"prompt_ms":5}})", "timings.prompt_n was missing from the real response"},
      {R"({"timings":{"prompt_n":-1,"prompt_ms":5}})", "timings.prompt_n was missing from the real response"},
      {R"({"timings":{"prompt_n":5}})", "timings.prompt_ms was missing from the real response"},
      {R"({"timings":{"prompt_n":5,"prompt_ms":"5"}})", "timings.prompt_ms was missing from the real response"},
  };
  for (const auto& r : refusals) EXPECT_EQ(read(r.text).error(), r.error) << r.text;
}

TEST(CalibrationPlan, DecodeMeanAndWhichRecordIsKept) {
  EXPECT_EQ(decode_rate_mean({}), 0.0);
  EXPECT_EQ(decode_rate_mean({{1, 32, 1, 30}, {1, 32, 1, 50}}), 40.0);
  struct Case {
    std::size_t n;
    std::uint64_t m;
    std::size_t stored;
    bool kept;
  };
  const std::vector<Case> cases = {
      {5, 7, 7, false}, {7, 9, 8, false}, {7, 7, 8, true}, {3, 7, 3, true}, {3, 7, 0, true}, {9, 9, 20, true},
  };
  for (const auto& c : cases) EXPECT_EQ(keeps_new_record(c.n, c.m, c.stored), c.kept) << c.n << "/" << c.m;
}

}  // namespace
}  // namespace zv::calibration
