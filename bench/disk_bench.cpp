// The disk report over a tree of 100,000 files, and what it does to other requests: the latency of a light
// request (GET "/api/gateway/status") alone and while another client asks for the report without a pause.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "composition/gateway_start.hpp"
#include "context/app_ctx.hpp"
#include "disk/disk_usage.hpp"
#include "disk/disk_usage_routes.hpp"
#include "gateway/gateway.hpp"
#include "state/app_state.hpp"
#include "support/http_client.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100'000;

// 100 namespace directories of 1,000 files of 1 KiB in "apc-cache", made once per program.
struct Tree {
  // Members are initialized in declaration order, so root must stay above data, which is built
  // from it.
  fs::path root = fs::temp_directory_path() / ("zv-disk-bench-" + zv::util::uuid_v4_simple());
  fs::path data = root / "data";
  Tree() {
    const std::string kib(1024, 'x');
    for (int i = 0; i < kFiles; ++i) {
      const fs::path dir = data / "apc-cache" / ("ns" + std::to_string(i / 1000));
      // A directory is made when its first file comes up: i = 2000 creates ns2, which then takes
      // files 2000 to 2999.
      if (i % 1000 == 0) fs::create_directories(dir);
      const std::string name = (dir / std::to_string(i)).string();
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      if (::write(fd, kib.data(), kib.size()) < 0) {
        // counted as it stands
      }
      ::close(fd);
    }
  }
  ~Tree() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    fs::remove_all(root, ec);
  }
};

// The first call builds the tree and later calls reuse it, so both benchmarks share one copy; it
// is removed when the program exits.
Tree& tree() {
  static Tree t;
  return t;
}

void BM_DiskReport(benchmark::State& state) {
  // Fetched before the loop so that creating the files is not part of the measured time.
  const Tree& t = tree();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto report = zv::disk::compute_report(t.data, t.data / "python-env", {});
    bytes = report.total_bytes;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["total_bytes"] = static_cast<double>(bytes);
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_DiskReport)->Unit(benchmark::kMillisecond)->Iterations(5);

// Arg 0: the light request alone; arg 1: while a second client asks for the report again and again.
void BM_LightRequestLatency(benchmark::State& state) {
  const Tree& t = tree();
  zv::context::GatewayConfig config;
  // Port 0 lets the kernel choose a free port; the real one is read back from the started address
  // below.
  config.listen_address = "127.0.0.1:0";
  config.app_data_dir = t.data;
  config.handle_signals = false;
  config.route_registrars.push_back(zv::disk::disk_usage_routes());
  zv::gateway::Runtime runtime(2);
  auto started = zv::composition::start_gateway(runtime, std::move(config));
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  runtime.start_background();
  const auto& address = started->address;
  const auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
  const zv::testing::Headers auth{{"authorization", "Bearer " + started->ctx->state->get_gateway_key().value}};

  std::atomic<bool> stop{false};
  std::atomic<int> reports{0};
  std::thread reporter;
  // For arg 1, timing starts only after one report request has returned, so the samples are taken
  // with the competing load already running. The thread uses this function's locals by reference
  // and must be joined before they go away.
  if (state.range(0) == 1) {
    reporter = std::thread([&] {
      while (!stop.load()) {
        zv::testing::send_request(port, "GET", "/api/disk-usage", auth);
        ++reports;
      }
    });
    while (reports.load() == 0 && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    const auto begin = Clock::now();
    const auto reply = zv::testing::send_request(port, "GET", "/api/gateway/status", auth);
    // Each latency is kept, since percentiles cannot be had from the mean the library reports.
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    benchmark::DoNotOptimize(reply.status);
  }
  // The flag must be set before the join, or the reporter would loop forever. It finishes the
  // request it is in first; with arg 0 there is no thread to join.
  stop = true;
  if (reporter.joinable()) reporter.join();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // Needs sorted, non-empty samples. With 300 of them, q = 0.5 gives index 149 (149.5 cut down)
  // and q = 0.99 gives index 296.
  const auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies_ms.back();
  // Read after the join, so it also counts the report awaited before timing began.
  state.counters["reports_meanwhile"] = reports.load();
}
// Real time is used because the client mostly waits for replies, which its CPU time would not
// show.
BENCHMARK(BM_LightRequestLatency)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
