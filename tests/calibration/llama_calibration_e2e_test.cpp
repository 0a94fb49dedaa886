// A calibration run of the real llama-server on the tiny model through the routes: the run probes the ladder,
// stores a record that the status route shows and the dispatch's validity check accepts, and the state file
// reads it back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "async/async_mutex.hpp"
#include "calibration/calibration_routes.hpp"
#include "calibration/calibration_timeouts.hpp"
#include "calibration/calibration_validity.hpp"
#include "calibration/calibrator.hpp"
#include "calibration/llama_build_probe.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_dispatch.hpp"
#include "engine/llama/llama_engine.hpp"
#include "finalize/finalize_hooks.hpp"
#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "support/gateway_fixture.hpp"
#include "support/port_block.hpp"
#include "support/tiny_gguf.hpp"

namespace zv::calibration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kContext = 2048;

// The real engine behind a wrapper that keeps it to two threads on a shared machine.
void write_engine_wrapper(const fs::path& path) {
  std::ofstream(path) << "#!/bin/sh\nexec " << testing::llama_server_binary().string() << " \"$@\" -t 2 -tb 2\n";
  fs::permissions(path, fs::perms::owner_all);
}

class LlamaCalibrationE2E : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::llama_server_binary())) GTEST_SKIP() << "no llama-server installed";
    const auto data = dir_.path / "data";
    fs::create_directories(dir_.path / "tiny");
    const auto tiny = testing::write_tiny_llama_model(dir_.path / "tiny", "tiny", 1, {kContext, true});
    const auto model = models::llama_catalog::model_path(data, spec());
    fs::create_directories(model.parent_path());
    fs::copy_file(tiny.model, model);
    const auto projector = *engine::llama::mmproj_path(data, spec());
    fs::create_directories(projector.parent_path());
    fs::copy_file(tiny.projector, projector);
    fs::create_directories(dir_.path / "bin");
    write_engine_wrapper(dir_.path / "bin" / "llama-server");

    gateway::GatewayConfig config;
    engine::llama::LlamaEngineOptions options;
    options.port_block_start = block_.first;
    options.binary_search_dirs = {dir_.path / "bin"};
    options.readiness.poll_interval = 0s;
    options.supervisor_tick = 24h;
    manager_ = engine::llama::wire_llama_engine(config, options);
    config.route_registrars.push_back(calibration_routes(manager_));
    start(std::move(config));
  }

  void TearDown() override {
    if (runtime_) (void)send("POST", "/api/llama/server/stop" + query(), auth());
    GatewayFixture::TearDown();
  }

  static const models::LlamaModelSpec& spec() { return models::LLAMA_CATALOG[0]; }
  static std::string query() { return "?model_id=" + spec().id; }
  testing::Headers auth() { return {{"x-api-key", key()}}; }

  void start_model() {
    const auto target = "/api/llama/server/start" + query() + "&context_override=" + std::to_string(kContext);
    ASSERT_EQ(send("POST", target, auth()).status, 202u);
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto all = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value();
      if (!all.empty() && all[0]["state"] != "starting" && all[0]["state"] != "stopped") {
        ASSERT_EQ(all[0]["state"], "running") << json::dump(all);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the engine never left starting";
  }

  json::Value calibration_status() {
    return json::parse(send("GET", "/api/llama/calibration" + query(), auth()).body).value();
  }

  void wait_for_run_end() {
    const auto give_up = std::chrono::steady_clock::now() + 240s;
    while (ctx().llama_calibrator->is_calibrating(spec().id)) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << json::dump(calibration_status());
      std::this_thread::sleep_for(10ms);
    }
  }

  testing::PortBlock block_;
  std::shared_ptr<engine::llama::LlamaServerManager> manager_;
};

TEST_F(LlamaCalibrationE2E, ARunOfTheRealEngineStoresARecordThatDispatchUses) {
  start_model();
  // Held here, the calibration lock keeps the run waiting, so the second start meets the first one's claim.
  auto held = ctx().calibration_lock->try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(send("POST", "/api/llama/calibrate" + query(), auth()).status, 202u);
  EXPECT_EQ(send("POST", "/api/llama/calibrate" + query(), auth()).status, 409u);
  held->unlock();
  wait_for_run_end();

  auto status = calibration_status();
  ASSERT_EQ(status["status"]["step"], "done") << json::dump(status);
  EXPECT_TRUE(status["stale_reason"].is_null());
  EXPECT_TRUE(status["advisory"].is_null());
  const json::Value record = status["record"];
  EXPECT_EQ(record["real_n_ctx_per_slot_at_measurement"], kContext);
  EXPECT_EQ(record["target_point_count"], 6u);  // 205, 512, 1024, 1536, 1843, 2048
  EXPECT_GE(record["prefill_samples"].size(), 2u);
  EXPECT_EQ(record["provenance"]["engine_version"], *probed_llama_build().value());
  EXPECT_EQ(record["provenance"]["tuning_signature"],
            engine::llama::llama_tuning_signature(settings::effective_llama_tuning_for_model(*ctx().state, spec())));

  // Stored in the state file, read back by a fresh load in declared member order.
  auto reloaded = state::AppState::load(dir_.path / "data" / "zorvane-state.json");
  const auto stored = reloaded->get_llama_calibration(spec().id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::to_value(*stored), record);
  std::ifstream file(dir_.path / "data" / "zorvane-state.json");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"("model_id": ")" + spec().id + R"(",
      "measured_at_ms": )"),
            std::string::npos);

  // The conditions a dispatch checks (the probed build, the chip, the tuning) accept the record at the live
  // per-slot context, so the time-outs of the next requests follow it: the overall limit of a request as long
  // as the whole context is the default's, and finalization's stream budgets take its fit.
  const auto sources = engine::llama::cached_llama_conditions(ctx().services.machine.get());
  const auto usable = usable_llama_calibration_by_id(*ctx().state, spec().id, sources, kContext);
  ASSERT_TRUE(usable);
  EXPECT_EQ(usable->prefill_samples, stored->prefill_samples);
  EXPECT_FALSE(usable_llama_calibration_by_id(*ctx().state, spec().id, sources, kContext / 2));
  const auto fit = ctx().services.engine_facts->calibration(engine::EngineId::LlamaCpp, spec().id, kContext);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->a, usable->prefill_fit.a);
  EXPECT_EQ(fit->p, usable->prefill_fit.b);

  // A cancel with no run in progress is refused; a stopped model's run stores the failure beside the record.
  EXPECT_EQ(send("POST", "/api/llama/calibrate/cancel" + query(), auth()).status, 409u);
  ASSERT_EQ(send("POST", "/api/llama/server/stop" + query(), auth()).status, 200u);
  EXPECT_EQ(send("POST", "/api/llama/calibrate" + query(), auth()).status, 202u);
  wait_for_run_end();
  status = calibration_status();
  EXPECT_EQ(status["status"]["step"], "failed");
  EXPECT_EQ(status["last_failure"]["reason"],
            "the llama.cpp server must be Running for '" + spec().id +
                "' before calibration can dispatch real requests — current state: Stopped");
  EXPECT_EQ(status["record"], record);
}

}  // namespace
}  // namespace zv::calibration
