// What reading an engine's stderr costs the gateway per engine request when nothing else happens: a child that
// writes llama-server's nine lines of a request (about 1 KB) every few milliseconds, drained into the tail and
// the rotating log as the gateway drains its engines; the drain thread's CPU per request.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "anchors.hpp"
#include "engine/child_process.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;

// One request's lines as llama-server writes them, in two bursts: at its start and at its end.
constexpr const char* kScript = R"PY(
import sys, time
start = ("0.00.935.765 I slot launch_slot_: id  3 | task %d | processing task, is_child = 0\n"
         "0.00.935.784 W slot   operator(): id  3 | task %d | need to evaluate at least 1 token for each active slot (n_past = 29, task.n_tokens() = 29)\n"
         "0.00.935.784 W slot   operator(): id  3 | task %d | n_past was set to 28\n")
end = ("0.00.964.295 I slot print_timing: id  3 | task %d | prompt eval time =       0.93 ms /     1 tokens (    0.93 ms per token,  1081.08 tokens per second)\n"
       "0.00.964.325 I slot print_timing: id  3 | task %d |        eval time =      27.57 ms /     4 tokens (    9.19 ms per token,   108.80 tokens per second)\n"
       "0.00.964.332 I slot print_timing: id  3 | task %d |       total time =      28.50 ms /     5 tokens\n"
       "0.00.964.338 I slot print_timing: id  3 | task %d |    graphs reused =         39\n"
       "0.00.964.363 I slot      release: id  3 | task %d | stop processing: n_tokens = 32, truncated = 0\n"
       "srv  log_server_r: done request: POST /v1/chat/completions 127.0.0.1 200\n")
period = float(sys.argv[2]) / 1000.0
for task in range(int(sys.argv[1])):
    sys.stderr.write(start % (task, task, task)); sys.stderr.flush()
    time.sleep(period / 2)
    sys.stderr.write(end % (task, task, task, task, task)); sys.stderr.flush()
    time.sleep(period / 2)
sys.stderr.write("finished\n"); sys.stderr.flush()
time.sleep(30)
)PY";

// Arg: milliseconds per request.
void BM_StderrDrainPerRequest(benchmark::State& state) {
  const int requests = 400;
  const auto dir =
      fs::path(std::getenv("ZV_DRAIN_DIR") ? std::getenv("ZV_DRAIN_DIR") : fs::temp_directory_path().c_str()) /
      ("zv-drain-bench-" + zv::util::uuid_v4_simple());
  fs::create_directories(dir);
  for (auto _ : state) {
    const double before = zv::bench::named_threads_usage(zv::engine::kDrainThreadName).cpu_seconds;
    auto child = zv::engine::spawn_with_drained_stderr(
        zv::engine::SpawnCommand{
            "/usr/bin/python3", {"-c", kScript, std::to_string(requests), std::to_string(state.range(0))}, {}},
        dir / "engine.log");
    if (!child) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    // Measured while the drain still runs (its thread's figures go with it).
    const auto finished = [&] {
      const auto lines = (*child)->tail()->snapshot_lines();
      return !lines.empty() && lines.back() == "finished";
    };
    while (!finished() && !(*child)->exited()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double spent = zv::bench::named_threads_usage(zv::engine::kDrainThreadName).cpu_seconds - before;
    state.counters["drain_cpu_us_per_req"] = spent * 1e6 / requests;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_StderrDrainPerRequest)
    ->ArgName("ms_per_req")
    ->Arg(2)
    ->Arg(8)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
