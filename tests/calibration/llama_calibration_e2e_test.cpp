// A calibration run of the real llama-server on the tiny model through the routes: the run probes the ladder,
// stores a record that the status route shows and the dispatch's validity check accepts, and the state file
// reads it back. In the shipped composition: an eviction after a tuning change does not trust the stored
// calibration, and stopping a model mid-calibration says that it ends the run.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "async/async_mutex.hpp"
#include "calibration/calibration_timeouts.hpp"
#include "calibration/calibrator.hpp"
#include "capability/calibration_validity.hpp"
#include "capability/llama_build_probe.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_dispatch.hpp"
#include "engine/llama/llama_engine.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "finalize/finalize_hooks.hpp"
#include "json/json.hpp"
#include "llama_calibration/calibration_routes.hpp"
#include "platform/fixed_machine.hpp"
#include "residency/eviction.hpp"
#include "residency/memory_admission.hpp"
#include "settings/calibration_provenance.hpp"
#include "support/catalog_picks.hpp"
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

// The shipped composition with two catalog rows served by the tiny model, on a machine whose memory holds either
// but not both: the second load evicts the first.
class ComposedCalibrationE2E : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override {
    rows_ = testing::plain_gguf_rows(2);
    a_ = rows_[0];
    b_ = rows_[1];
    const std::uint64_t larger = std::max(a_->required_ram_bytes, b_->required_ram_bytes);
    std::uint64_t total = larger + 9'000'000'000ULL;
    while (residency::planning_budget(total) < larger + 1'000'000'000ULL) total += 1'000'000'000ULL;
    ASSERT_LT(residency::planning_budget(total), a_->required_ram_bytes + b_->required_ram_bytes);
    machine_->set_total(total);
    context::GatewayConfig config;
    config.services.machine = machine_;
    set_up_engine_gateway({.model_running = false, .composed = true}, std::move(config));
  }

  void load(const models::LlamaModelSpec& spec) {
    ASSERT_EQ(send("POST",
                   "/api/llama/server/start?model_id=" + spec.id +
                       "&context_override=" + std::to_string(testing::kClientContext),
                   auth())
                  .status,
              202u);
    ASSERT_TRUE(testing::wait_until(
        [&] {
          return manager_->find_instance(spec.id) &&
                 manager_->find_instance(spec.id)->status().state == settings::ServerState::running;
        },
        120s));
  }

  std::string tuning_signature(const models::LlamaModelSpec& spec) {
    return engine::llama::llama_tuning_signature(settings::effective_llama_tuning_for_model(*ctx().state, spec));
  }

  const models::LlamaModelSpec* a_ = nullptr;
  const models::LlamaModelSpec* b_ = nullptr;
  std::shared_ptr<testing::FixedMachine> machine_ = std::make_shared<testing::FixedMachine>();
};

// A model calibrated under its former tuning is evicted on the measurement-free estimate, and the eviction line
// says why the calibration no longer applies.
TEST_F(ComposedCalibrationE2E, AnEvictionAfterATuningChangeEstimatesWithoutTheStaleCalibration) {
  load(*a_);
  calibration::LlamaCalibrationRecord record;
  record.model_id = a_->id;
  record.real_n_ctx_per_slot_at_measurement = testing::kClientContext;
  record.prefill_fit = {1.0, 1.0};  // one second a token: an estimate no fallback rate gives
  record.decode_tok_s_mean = 50;
  record.provenance = capability::current_llama_conditions(
      *ctx().state, *a_, engine::llama::cached_llama_conditions(ctx().services.machine.get()));
  ASSERT_TRUE(ctx().state->set_llama_calibration(a_->id, record).ok());
  // Under the conditions it was measured in, eviction uses the stored curve.
  const auto& inputs = dynamic_cast<residency::MemoryAdmission&>(*ctx().services.load_admission).inputs();
  const auto curve = inputs.signals->calibration(*ctx().state, context::EngineId::LlamaCpp, a_->id);
  EXPECT_EQ(curve.kind, residency::CalibrationCurve::Kind::usable);
  EXPECT_EQ(curve.a, 1.0);
  const std::string measured_under = tuning_signature(*a_);
  ASSERT_EQ(send("POST", "/api/llama/tuning/model?model_id=" + a_->id, auth(), R"({"llama_threads":3})").status, 200u);
  const std::string now = tuning_signature(*a_);
  ASSERT_NE(now, measured_under);

  const auto reply = send(
      "POST", "/v1/messages", auth(),
      R"({"model":")" + a_->claude_alias + R"(","max_tokens":8,"messages":[{"role":"user","content":"hello there"}]})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  std::uint64_t tokens = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& e : ctx().services.context_usage->recent()) {
      if (e.backend == "llama_cpp" && e.real_model == a_->id && !e.in_flight_since_ms) tokens = e.input_tokens;
    }
    return tokens > 0;
  }));

  load(*b_);
  EXPECT_NE(manager_->find_instance(a_->id)->status().state, settings::ServerState::running);
  const bool dense = a_->architecture && a_->architecture->kind == models::Architecture::Kind::dense;
  const double estimate = static_cast<double>(tokens) *
                          (dense ? residency::kDenseFallbackMsPerToken : residency::kOtherFallbackMsPerToken) / 1000.0;
  const std::string expected = fmt::format(
      "Evicting '{0}' from RIZE Viraro to admit '{1}' \u2014 together they'd exceed this machine's real planning "
      "budget, so Zorvane is freeing '{0}' now instead of overcommitting. Its next request will pay a real, deferred "
      "cost: a ESTIMATED (this model IS calibrated, but that measurement no longer applies: model tuning changed: "
      "measured on {2}, now {3} \u2014 re-run calibration to restore it; using the measured ~1.556ms/token fallback "
      "rate) re-prefill, est. +{4:.0f}s, because a KV-slot restore does not avoid a full re-prefill (measured, not "
      "assumed).",
      a_->display_name, b_->display_name, measured_under, now, estimate);
  std::vector<std::string> evictions;
  for (const auto& e : log_lines_with("inference")) {
    if (e.summary.starts_with("Evicting")) evictions.push_back(e.summary);
  }
  EXPECT_EQ(evictions, std::vector<std::string>{expected});
}

// Stopping a model from the dashboard while a calibration runs on it says that the stop ends the calibration, and
// the run then ends as one the user stopped.
TEST_F(ComposedCalibrationE2E, StoppingAModelMidCalibrationSaysItEndsTheCalibration) {
  load(*a_);
  // The engine stops answering: the run's first probe waits on it.
  const pid_t engine = manager_->find_instance(a_->id)->child_slot()->pid();
  ASSERT_NE(engine, 0);
  ASSERT_EQ(::kill(engine, SIGSTOP), 0);
  const std::string query = "?model_id=" + a_->id;
  ASSERT_EQ(send("POST", "/api/llama/calibrate" + query, auth()).status, 202u);
  ASSERT_TRUE(testing::wait_until([&] {
    const auto progress = ctx().llama_calibrator->status(a_->id).progress;
    return progress && progress->current_target_tokens;
  }));

  const auto stopped = send("POST", "/api/llama/server/stop" + query, auth());
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.body, R"({"stopped":true})");
  ASSERT_TRUE(testing::wait_until([&] { return !ctx().llama_calibrator->is_calibrating(a_->id); }, 60s));
  std::vector<log::LogEntry> said;
  for (const auto& e : log_lines_with("llama_calibration")) {
    if (e.summary.starts_with("Stopping ")) said.push_back(e);
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].summary, "Stopping " + a_->display_name + " also ends the calibration currently running on it");
  EXPECT_EQ(said[0].status, "info");
  EXPECT_EQ(said[0].backend, "llama_cpp");
  EXPECT_EQ(said[0].real_model, a_->id);
  EXPECT_EQ(ctx().llama_calibrator->status(a_->id).step, CalibrationStep::idle) << "ended as stopped by the user";
  EXPECT_FALSE(ctx().state->get_llama_calibration_failure(a_->id));
}

}  // namespace
}  // namespace zv::calibration
