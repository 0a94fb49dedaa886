// The residency signals read from their owners: per-model admission's in-flight counters and last dispatches, the
// engines' running instants and the context-usage readings.
#include "residency/residency_signals.hpp"

#include <gtest/gtest.h>

#include "admission/admission_services.hpp"
#include "calibration/calibrator.hpp"
#include "engine/local_engine.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "finalize/finalize_hooks.hpp"
#include "util/clock.hpp"

namespace zv::admission {
namespace {

using namespace std::chrono_literals;

// An engine whose only model came up at a known instant.
class RunningSince final : public engine::EngineRuntime {
 public:
  explicit RunningSince(std::chrono::steady_clock::time_point at) : at_(at) {}
  boost::asio::awaitable<std::vector<models::Model>> list_models(context::AppCtx&) override {
    co_return std::vector<models::Model>{};
  }
  bool is_provisioned(context::AppCtx&, const std::string&) override { return true; }
  boost::asio::awaitable<void> start(context::AppCtx&, std::string) override { co_return; }
  boost::asio::awaitable<bool> stop(context::AppCtx&, std::string) override { co_return true; }
  boost::asio::awaitable<engine::InstanceStatus> status(context::AppCtx&, std::string) override {
    co_return engine::InstanceStatus{};
  }
  boost::asio::awaitable<std::optional<engine::InstanceStatus>> any_running(context::AppCtx&) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<engine::PipelineOutcome> dispatch(engine::DispatchArgs&) override {
    co_return engine::PipelineOutcome{engine::EngineFailed{"unused"}};
  }
  // The one answer that matters in this engine: "m" has been running since the given instant, and
  // other ids have no instant. The remaining overrides are stubs that satisfy the interface.
  std::optional<std::chrono::steady_clock::time_point> running_since(const std::string& id) override {
    return id == "m" ? std::optional(at_) : std::nullopt;
  }

 private:
  std::chrono::steady_clock::time_point at_;
};

// Each owner is changed directly and the signal is then read through `signals`, which shows that
// the values are looked up at the time of the call and not captured when the object is built.
TEST(ServiceResidencySignals, ReadEachSignalFromItsOwner) {
  auto clock = std::make_shared<ManualClock>();
  auto admission = std::make_shared<AdmissionServices>(clock, nullptr);
  auto engines = engine::make_idle_engine_set();
  // Taken before the clock moves, so it stays apart from the dispatch instant 5 s later.
  const auto up = clock->now_monotonic();
  // Only the llama engine gets a known start. The MLX engine keeps its idle runtime, which is why
  // the same id has no activity instant there.
  engines->llama.runtime = std::make_shared<RunningSince>(up);
  auto usage = std::make_shared<finalize::ContextUsageTracker>(clock);
  residency::ServiceResidencySignals signals(admission, engines, usage,
                                             std::make_shared<finalize::NothingKnownEngineFacts>());

  // A key that has not been counted yet reads as zero.
  EXPECT_EQ(signals.in_flight("m"), 0u);
  // The key is used whole, suffix included. Adding 2 to the shared counter must show up as 2 under
  // "m:sidecall".
  admission->admission.in_flight_counter_for("m:sidecall")->fetch_add(2);
  EXPECT_EQ(signals.in_flight("m:sidecall"), 2u);

  EXPECT_FALSE(signals.last_dispatch("claude-m").has_value());
  clock->advance(5s);
  admission->last_dispatch.touch("claude-m");
  // The clock moved 5 s after `up` and the touch came after that, so the dispatch instant is
  // exactly `up + 5s`.
  EXPECT_EQ(signals.last_dispatch("claude-m"), up + 5s);

  EXPECT_EQ(signals.activity_instant(context::EngineId::LlamaCpp, "m"), up);
  EXPECT_FALSE(signals.activity_instant(context::EngineId::Mlx, "m").has_value());

  // The largest prompt of this engine's readings of the model; other engines and models do not count.
  usage->record_context_usage(900, 4096, "llama_cpp", "m", "client-a", {}, "claude-m", "fp1");
  // The expected answer: 2500 beats 900 for the same engine and model, even though another client
  // sent it. The 9000 belongs to MLX and the 7000 to another model, so a lookup that ignored
  // either would return a larger number.
  usage->record_context_usage(2500, 4096, "llama_cpp", "m", "client-b", {}, "claude-m", "fp2");
  usage->record_context_usage(9000, 4096, "mlx", "m", "client-a", {}, "claude-m", "fp3");
  usage->record_context_usage(7000, 4096, "llama_cpp", "other", "client-a", {}, "claude-o", "fp4");
  EXPECT_EQ(signals.largest_recent_input_tokens(context::EngineId::LlamaCpp, "m"), 2500u);
  // A model without readings gives an empty value, not zero, so callers can tell "unknown" from
  // "small".
  EXPECT_FALSE(signals.largest_recent_input_tokens(context::EngineId::LlamaCpp, "none").has_value());
  // These signals were built without calibrators, and the question is then answered with false.
  EXPECT_FALSE(signals.is_calibrating(context::EngineId::LlamaCpp, "m"));
}

// A model is calibrating while its engine's calibrator holds it: eviction leaves it alone for the run.
TEST(ServiceResidencySignals, CalibratingWhileTheEnginesRunHoldsTheModel) {
  auto clock = std::make_shared<ManualClock>();
  auto llama = std::make_shared<calibration::LlamaCalibrator>();
  auto mlx = std::make_shared<calibration::MlxCalibrator>();
  // Here the two calibrators are passed as well. The test keeps its own pointers to them, so
  // starting and finishing a run is visible through `signals`.
  residency::ServiceResidencySignals signals(std::make_shared<AdmissionServices>(clock, nullptr),
                                             engine::make_idle_engine_set(),
                                             std::make_shared<finalize::ContextUsageTracker>(clock),
                                             std::make_shared<finalize::NothingKnownEngineFacts>(), llama, mlx);
  ASSERT_TRUE(llama->try_start("m"));
  EXPECT_TRUE(signals.is_calibrating(context::EngineId::LlamaCpp, "m"));
  // The same id under the other engine stays free, because each engine's calibrator is asked only
  // about its own run.
  EXPECT_FALSE(signals.is_calibrating(context::EngineId::Mlx, "m"));
  EXPECT_FALSE(signals.is_calibrating(context::EngineId::LlamaCpp, "other"));
  // Finishing the run releases the model, and the next read must show it at once.
  llama->finish("m");
  EXPECT_FALSE(signals.is_calibrating(context::EngineId::LlamaCpp, "m"));
  // MLX can take the same id "m", since the two calibrators hold their runs separately.
  ASSERT_TRUE(mlx->try_start("m"));
  EXPECT_TRUE(signals.is_calibrating(context::EngineId::Mlx, "m"));
}

}  // namespace
}  // namespace zv::admission
