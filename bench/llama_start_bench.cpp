// Start-up costs of the llama.cpp engine with the tiny GGUF and the real llama-server:
//   gateway start-to-listening with the llama engine wired in (orphan scan and supervisor launched);
//   model start-to-running through the manager (checks, spawn, readiness, two "/props" reads);
//   the engine alone: the same command line spawned directly and polled on "/health" until it answers 200.
// The gateway's own share of a model start is the difference of the last two.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "composition/gateway_start.hpp"
#include "engine/child_process.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/loopback_http.hpp"
#include "gateway/gateway.hpp"
#include "models/llama_catalog.hpp"
#include "settings/engine_facts.hpp"
#include "state/app_state.hpp"
#include "support/tiny_gguf.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace llama = zv::engine::llama;
using Clock = std::chrono::steady_clock;

// Sets up a throwaway data directory with the tiny model placed where the first catalog entry
// looks for its files, then times three start paths over it. BenchDir supplies the files,
// wired_config turns them into a gateway configuration plus a model manager, and the benchmarks
// drive either that gateway or a bare child process. Each benchmark takes its own clock readings
// and hands the interval to SetIterationTime, so setup and teardown stay out of the figures.
// Teardown order matters: processes and runtimes end before the directory they use is removed.
constexpr std::uint16_t kPortBlock = 27000;

const zv::models::LlamaModelSpec& bench_spec() { return zv::models::LLAMA_CATALOG[0]; }

// The random suffix keeps concurrent or aborted runs apart. Each benchmark declares its BenchDir
// first, so it is destroyed last.
struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("zv-llama-bench-" + zv::util::uuid_v4_simple());
  BenchDir() {
    const auto data = path / "data";
    fs::create_directories(path / "tiny");
    const auto tiny = zv::testing::write_tiny_llama_model(path / "tiny");
    const auto model = zv::models::llama_catalog::model_path(data, bench_spec());
    fs::create_directories(model.parent_path());
    fs::copy_file(tiny.model, model);
    // The dereference needs a catalog entry that has a projector; keep that in mind when changing
    // bench_spec().
    const auto projector = *llama::mmproj_path(data, bench_spec());
    fs::create_directories(projector.parent_path());
    fs::copy_file(tiny.projector, projector);
    fs::create_directories(path / "bin");
    fs::create_symlink(zv::testing::llama_server_binary(), path / "bin" / "llama-server");
  }
  ~BenchDir() {
    // With the error_code overload a failed removal does not throw out of the destructor. The
    // symlink is removed, not the binary it points to.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Wiring happens before the config is returned because start_gateway consumes it by move; the
// manager comes back through the reference.
zv::context::GatewayConfig wired_config(const BenchDir& dir, std::shared_ptr<llama::LlamaServerManager>& manager) {
  zv::context::GatewayConfig config;
  config.listen_address = "127.0.0.1:0";
  config.app_data_dir = dir.path / "data";
  config.handle_signals = false;
  llama::LlamaEngineOptions options;
  options.port_block_start = kPortBlock;
  options.binary_search_dirs = {dir.path / "bin"};
  // Equals the 10 ms sleep in BM_EngineAloneHealthy, so polling granularity does not skew the
  // comparison.
  options.readiness.poll_interval = std::chrono::milliseconds(10);
  manager = llama::wire_llama_engine(config, options);
  return config;
}

void BM_GatewayStartToListening(benchmark::State& state) {
  BenchDir dir;
  for (auto _ : state) {
    std::shared_ptr<llama::LlamaServerManager> manager;
    auto config = wired_config(dir, manager);
    auto runtime = std::make_unique<zv::gateway::Runtime>();
    const auto begin = Clock::now();
    auto started = zv::composition::start_gateway(*runtime, std::move(config));
    const auto end = Clock::now();
    if (!started) state.SkipWithError(started.error().c_str());
    // Runs after the end reading, as does the teardown below, so neither counts.
    runtime->start_background();
    runtime.reset();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}
BENCHMARK(BM_GatewayStartToListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ModelStartToRunning(benchmark::State& state) {
  BenchDir dir;
  std::shared_ptr<llama::LlamaServerManager> manager;
  auto config = wired_config(dir, manager);
  auto runtime = std::make_unique<zv::gateway::Runtime>();
  auto started = zv::composition::start_gateway(*runtime, std::move(config));
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  runtime->start_background();
  auto& ctx = *started->ctx;
  for (auto _ : state) {
    const auto begin = Clock::now();
    // On a strand, as the gateway's own starts run (installing an engine build needs one).
    boost::asio::co_spawn(boost::asio::make_strand(ctx.executor),
                          manager->start(ctx, bench_spec(), ctx.state->get_llama_tuning(), 8192),
                          boost::asio::use_future)
        .get();
    const auto end = Clock::now();
    // Checked after the clock stops; a start that finished without reaching running is not
    // recorded as a time.
    if (manager->find_instance(bench_spec().id)->status().state != zv::settings::ServerState::running) {
      state.SkipWithError("the model did not reach running");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    // Waiting for the stop, untimed, makes the next pass start the model again.
    boost::asio::co_spawn(ctx.executor, manager->stop(ctx, bench_spec().id), boost::asio::use_future).get();
  }
  // Done by hand because started is declared after runtime and would otherwise be destroyed before
  // it.
  runtime.reset();
}
BENCHMARK(BM_ModelStartToRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EngineAloneHealthy(benchmark::State& state) {
  BenchDir dir;
  boost::asio::io_context io;
  // Without the guard, run() would return as soon as it had no work, and the .get() calls below
  // would wait forever.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  const auto data = dir.path / "data";
  auto tuning = zv::settings::effective_llama_tuning(zv::settings::LlamaTuning{}, bench_spec().tuning_override);
  // Set by hand, since this path builds its command line without the manager.
  tuning.llama_cache_ram_disabled = true;
  tuning.llama_cache_idle_slots = false;
  const llama::LaunchFiles files{zv::models::llama_catalog::model_path(data, bench_spec()),
                                 llama::mmproj_path(data, bench_spec()), std::nullopt};
  // Port block and context size (8192) match the managed start; change them together or the
  // difference loses its meaning.
  const auto args = llama::llama_server_args(bench_spec(), files, tuning, std::nullopt, kPortBlock, 8192, std::nullopt);
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto child = zv::engine::spawn_with_drained_stderr(
        {zv::testing::llama_server_binary(), args, {{"LLAMA_API_KEY", "k"}}}, dir.path / "engine.log");
    if (!child) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    bool healthy = false;
    // try_wait ends the polling if the engine exits, which would otherwise go on forever.
    while (!healthy && !(*child)->child().try_wait()) {
      healthy = boost::asio::co_spawn(io, zv::engine::probe_health(kPortBlock, std::chrono::seconds(5)),
                                      boost::asio::use_future)
                    .get();
      if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    // The next pass binds the same port, so the old process must be gone first.
    boost::asio::co_spawn(io, (*child)->kill_and_reap(std::chrono::seconds(10), zv::system_clock()),
                          boost::asio::use_future)
        .get();
  }
  // The thread must be joined before it is destroyed, or the program terminates; the break above
  // also ends up here.
  work.reset();
  io.stop();
  runner.join();
}
BENCHMARK(BM_EngineAloneHealthy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
