// Requests per second and p50/p99 latency of an authenticated small JSON route (POST /api/gateway/resume with
// the gateway key, answering {"paused":false}) at 1 and 64 concurrent connections. The load comes from wrk
// (Debian package "wrk") against a gateway started in this process on an ephemeral loopback port.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "composition/gateway_start.hpp"
#include "gateway/gateway.hpp"
#include "state/app_state.hpp"
#include "util/uuid.hpp"

namespace {

// Serves both as the duration given to wrk and as the time reported for the iteration.
constexpr int kSecondsPerRun = 3;

// Owns a running gateway, its temporary directory and the Lua script that tells wrk what to send.
// The script is written after the start because it needs the key held in the gateway's state.
struct BenchGateway {
  std::filesystem::path dir;
  std::unique_ptr<zv::gateway::Runtime> runtime;
  zv::composition::StartedGateway started;
  std::string script;

  BenchGateway() {
    dir = std::filesystem::temp_directory_path() / ("zv-gateway-bench-" + zv::util::uuid_v4_simple());
    zv::context::GatewayConfig config;
    config.listen_address = "127.0.0.1:0";
    config.app_data_dir = dir / "data";
    config.handle_signals = false;
    runtime = std::make_unique<zv::gateway::Runtime>();
    std::fflush(stdout);
    started = std::move(zv::composition::start_gateway(*runtime, std::move(config))).value();
    runtime->start_background();
    script = (dir / "post.lua").string();
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before wrk reads it.
    std::ofstream(script) << "wrk.method = \"POST\"\n"
                          << "wrk.headers[\"x-api-key\"] = \"" << started.ctx->state->get_gateway_key().value << "\"\n";
  }
  ~BenchGateway() {
    // The runtime is destroyed before its data directory is deleted; left to the implicit member
    // destruction, it would go only after this body.
    runtime.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// "123.45us", "1.20ms", "2.00s" -> milliseconds.
double to_ms(const std::string& text) {
  const double value = std::stod(text);
  // The two-letter units must be tested first, since they end in "s" too: "1.20ms" would otherwise
  // become 1200 instead of 1.2. stod stops at the unit by itself.
  if (text.ends_with("us")) return value / 1000.0;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("s")) return value * 1000.0;
  return value;
}

struct WrkResult {
  double requests_per_sec = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  bool ok = false;
};

WrkResult run_wrk(const std::string& url, const std::string& script, int connections) {
  // wrk refuses fewer connections than threads, so 1 connection gets 1 thread and 64 get 4.
  const int threads = connections < 4 ? connections : 4;
  const std::string command = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                              " -d" + std::to_string(kSecondsPerRun) + "s -s " + script + " " + url + " 2>&1";
  WrkResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    char unit_value[64];
    double number = 0;
    // The leading blank in the format skips any indentation, %% matches the percent sign, and the
    // width of 63 leaves room for the terminator in unit_value.
    if (std::sscanf(text.c_str(), " 50%% %63s", unit_value) == 1) result.p50_ms = to_ms(unit_value);
    if (std::sscanf(text.c_str(), " 99%% %63s", unit_value) == 1) result.p99_ms = to_ms(unit_value);
    if (std::sscanf(text.c_str(), "Requests/sec: %lf", &number) == 1) {
      result.requests_per_sec = number;
      result.ok = true;
    }
  }
  // pclose stands first so that it runs, and reaps the child, even when no Requests/sec line was
  // seen. A result is ok only with both that line and exit status 0.
  result.ok = ::pclose(pipe) == 0 && result.ok;
  return result;
}

void BM_AuthenticatedJsonRoute(benchmark::State& state) {
  // Static, so the gateway is started once and serves both connection counts.
  static BenchGateway gateway;
  const int connections = static_cast<int>(state.range(0));
  const std::string url = "http://" + gateway.started.address + "/api/gateway/resume";
  WrkResult last;
  for (auto _ : state) {
    last = run_wrk(url, gateway.script, connections);
    if (!last.ok) {
      state.SkipWithError("wrk did not run (is the Debian package \"wrk\" installed?)");
      return;
    }
    // Reports the nominal 3 seconds of load, leaving out the time wrk takes to start and to print.
    state.SetIterationTime(kSecondsPerRun);
  }
  state.counters["requests_per_sec"] = last.requests_per_sec;
  state.counters["p50_ms"] = last.p50_ms;
  state.counters["p99_ms"] = last.p99_ms;
}

BENCHMARK(BM_AuthenticatedJsonRoute)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
