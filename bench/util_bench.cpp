/*
 * Times the hash, double and UUID helpers, handing each result to DoNotOptimize so that the call
 * is not dropped.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "util/siphash.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

static void BM_SipHash13_1KiB(benchmark::State& state) {
  const std::string data(1024, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(zv::util::siphash13(1, 2, data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_SipHash13_1KiB);

static void BM_DebugF64(benchmark::State& state) {
  double v = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zv::util::debug_f64(v));
    // Changes the input between calls (0.1, 1.35, 2.6), so the timing does not rest on one value.
    v += 1.25;
  }
}
BENCHMARK(BM_DebugF64);

static void BM_UuidV4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zv::util::uuid_v4());
}
BENCHMARK(BM_UuidV4);
