/*
 * Times appending to, listing and rate-limited pushing into a log store; each benchmark builds its
 * store outside the timed loop, so its state carries over between iterations.
 */
#include <benchmark/benchmark.h>

#include "log/log.hpp"

// One append to a full log (copy the texts, drop the oldest).
static void BM_LogPush(benchmark::State& state) {
  zv::log::LogStore log;
  // Filled before timing starts, so the early iterations do not measure a log that is still
  // growing.
  for (int i = 0; i < 200; ++i) log.push(zv::log::LogCategory::Inference, "ok", "warm-up");
  for (auto _ : state) {
    log.append({.category = zv::log::LogCategory::Inference,
                .status = "ok",
                .summary = "claude-x: 1234 in / 56 out",
                .duration_ms = 812,
                .backend = "llama_cpp",
                .real_model = "claude-x",
                .input_tokens = 1234,
                .output_tokens = 56});
  }
}
BENCHMARK(BM_LogPush);

// The dashboard's poll: copy all 200 entries.
static void BM_LogList(benchmark::State& state) {
  zv::log::LogStore log;
  for (int i = 0; i < 200; ++i)
    log.push(zv::log::LogCategory::Inference, "ok", "a typical one-line summary of a request");
  for (auto _ : state) benchmark::DoNotOptimize(log.list());
}
BENCHMARK(BM_LogList);

static void BM_LogRateLimitedSuppressed(benchmark::State& state) {
  zv::log::LogStore log;
  for (auto _ : state) {
    // The key stays the same and the store outlives the loop, so calls made within 60 seconds of
    // the first share its window.
    log.push_rate_limited("non_loopback_host", std::chrono::seconds(60), zv::log::LogCategory::Auth, "warn",
                          [](std::uint64_t n) { return std::to_string(n); });
  }
}
BENCHMARK(BM_LogRateLimitedSuppressed);
