// A calibration run of the real llama-server on the tiny model through the routes: the run probes the ladder,
// stores a record that the status route shows and the dispatch's validity check accepts, and the state file
// reads it back.
#include <gtest/gtest.h>

#include <fstream>

#include "async/async_mutex.hpp"
#include "calibration/calibration_timeouts.hpp"
#include "calibration/calibrator.hpp"
#include "capability/calibration_validity.hpp"
#include "capability/llama_build_probe.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_dispatch.hpp"
#include "engine/llama/llama_engine.hpp"
#include "finalize/finalize_hooks.hpp"
#include "json/json.hpp"
#include "llama_calibration/calibration_routes.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/wait_until.hpp"

namespace zv::calibration {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kContext = 2048;

class LlamaCalibrationE2E : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override {
    // The model writes until each probe's reply budget runs out, so every point has a decode to measure.
    set_up_engine_gateway({.context_length = kContext,
                           .ends_replies_at_once = false,
                           .client_routes = false,
                           .model_running = false,
                           .with_engine = [&](context::GatewayConfig& config) {
                             config.route_registrars.push_back(llama_calibration::calibration_routes(manager_));
                           }});
  }

  json::Value calibration_status() {
    return json::parse(send("GET", "/api/llama/calibration" + model_query(), auth()).body).value();
  }

  void wait_for_run_end() {
    ASSERT_TRUE(testing::wait_until([&] { return !ctx().llama_calibrator->is_calibrating(spec().id); }, 240s))
        << json::dump(calibration_status());
  }
};

TEST_F(LlamaCalibrationE2E, ARunOfTheRealEngineStoresARecordThatDispatchUses) {
  start_model();
  // Held here, the calibration lock keeps the run waiting, so the second start meets the first one's claim.
  auto held = ctx().calibration_lock->try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(send("POST", "/api/llama/calibrate" + model_query(), auth()).status, 202u);
  EXPECT_EQ(send("POST", "/api/llama/calibrate" + model_query(), auth()).status, 409u);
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
  EXPECT_FALSE(record["decode_samples"].empty());
  EXPECT_GT(record["decode_tok_s_mean"].get<double>(), 0.0);
  EXPECT_EQ(record["provenance"]["engine_version"], *capability::probed_llama_build().value());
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
  const auto usable = capability::usable_llama_calibration_by_id(*ctx().state, spec().id, sources, kContext);
  ASSERT_TRUE(usable);
  EXPECT_EQ(usable->prefill_samples, stored->prefill_samples);
  EXPECT_FALSE(capability::usable_llama_calibration_by_id(*ctx().state, spec().id, sources, kContext / 2));
  const auto fit = ctx().services.engine_facts->calibration(context::EngineId::LlamaCpp, spec().id, kContext);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->a, usable->prefill_fit.a);
  EXPECT_EQ(fit->p, usable->prefill_fit.b);

  // A cancel with no run in progress is refused; a stopped model's run stores the failure beside the record.
  EXPECT_EQ(send("POST", "/api/llama/calibrate/cancel" + model_query(), auth()).status, 409u);
  ASSERT_EQ(send("POST", "/api/llama/server/stop" + model_query(), auth()).status, 200u);
  EXPECT_EQ(send("POST", "/api/llama/calibrate" + model_query(), auth()).status, 202u);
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
