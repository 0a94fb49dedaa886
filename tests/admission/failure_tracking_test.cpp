/*
 * Checks how the outcomes of dispatches turn into an automatic disable of a model. The fixture
 * builds a context for each test over a temporary directory and a manual clock. Failures and
 * successes are then fed in, and the tests read back the failure count, the disabled state, the
 * saved state file and the log. The last test needs no context: it checks the rules that decide
 * which statuses and timeout texts count as failures.
 */
#include "admission/failure_tracking.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "admission/admission_services.hpp"
#include "models/llama_catalog.hpp"
#include "support/catalog_picks.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace zv::admission {
namespace {

using context::EngineId;

class FailureTracking : public ::testing::Test {
 protected:
  // The threshold travels with each report instead of being fixed in the context, so a test may
  // change it between two failures of the same alias, as from 1 to 5 for "m".
  void fail(const std::string& alias, std::uint32_t threshold, context::EngineId engine = context::EngineId::LlamaCpp) {
    settings::GuardSettings settings;
    settings.local_failure_escalation_threshold = threshold;
    record_dispatch_failure(*ctx_, DispatchReport{alias, engine, settings, std::nullopt});
  }
  AdmissionServices& guards() { return *ctx_->services.admission; }

  zv::testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Built from dir_ and clock_. Members are initialised in declaration order, so both must stay
  // above it.
  std::shared_ptr<context::AppCtx> ctx_ = zv::testing::make_test_ctx(dir_.path, clock_);
  const std::string alias_ = zv::testing::gguf().claude_alias;
};

TEST_F(FailureTracking, OnlyAnUnbrokenRunReachingTheThresholdDisables) {
  fail(alias_, 3);
  fail(alias_, 3);
  record_dispatch_success(*ctx_, alias_);
  // The success ended the first run, so these two bring the count to 2, not 4, which is under the
  // threshold of 3.
  fail(alias_, 3);
  fail(alias_, 3);
  EXPECT_FALSE(ctx_->state->is_disabled(alias_));
  EXPECT_EQ(guards().health.failures(alias_), 2u);
  EXPECT_TRUE(zv::testing::log_with(*ctx_, "state").empty());

  // 2 + 1 = 3 reaches the threshold. Reaching it is enough; it need not be passed.
  fail(alias_, 3);
  ASSERT_TRUE(ctx_->state->is_disabled(alias_));
  EXPECT_EQ(ctx_->state->disabled_entry(alias_)->reason, state::DisableReason::auto_failure_escalation);
  EXPECT_EQ(guards().health.failures(alias_), 0u) << "the count starts again";
  // Read from disk and not through the state object, so a disable kept only in memory fails here.
  std::ifstream file(dir_.path / "zorvane-state.json");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("auto_failure_escalation"), std::string::npos) << "the disable is saved";

  const auto lines = zv::testing::log_with(*ctx_, "state");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "warn");
  EXPECT_TRUE(lines[0].critical);
  EXPECT_EQ(lines[0].backend, "");
  EXPECT_EQ(lines[0].real_model, alias_);
  EXPECT_EQ(lines[0].summary, "Auto-disabled " + alias_ +
                                  " after 3 consecutive RIZE Viraro dispatch failures \u2014 no longer reachable via "
                                  "/v1/messages or /v1/models until manually re-enabled from the dashboard");
}

TEST_F(FailureTracking, ThresholdOneAndTheSmallRecords) {
  EXPECT_FALSE(guards().last_dispatch.last_dispatch_instant("m"));
  fail("m", 1, context::EngineId::Mlx);
  EXPECT_TRUE(ctx_->state->is_disabled("m"));
  EXPECT_NE(zv::testing::log_with(*ctx_, "state").at(0).summary.find("1 consecutive MLX dispatch failures"),
            std::string::npos);
  EXPECT_TRUE(guards().last_dispatch.last_dispatch_instant("m")) << "a failure is a dispatch too";
  EXPECT_FALSE(guards().verified.is_verified("m"));
  record_dispatch_success(*ctx_, "m");
  // The threshold of 5 keeps this single failure from escalating. It shows that a failure after a
  // success does not take the verified mark away.
  fail("m", 5);
  EXPECT_TRUE(guards().verified.is_verified("m"));
  // The clock is not advanced in this test, so the recorded instant must equal the present one
  // exactly.
  EXPECT_EQ(guards().last_dispatch.last_dispatch_instant("m"), clock_->now_monotonic());
}

TEST_F(FailureTracking, InternalFaultsAreLoggedNeverCounted) {
  for (int i = 0; i < 3; ++i) {
    record_internal_fault(*ctx_, context::EngineId::LlamaCpp, "gguf-id",
                          "internal: stream cancellation channel closed unexpectedly");
  }
  EXPECT_EQ(guards().health.failures(alias_), 0u);
  EXPECT_FALSE(ctx_->state->is_disabled(alias_));
  const auto lines = zv::testing::log_with(*ctx_, "inference");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].status, "error");
}

TEST(FailureRules, WhatCountsAgainstTheModel) {
  struct Case {
    unsigned status;
    bool counts;
  };
  for (const Case& c : std::vector<Case>{{400, false},
                                         {404, false},
                                         {413, false},
                                         {499, false},
                                         {408, true},
                                         {429, true},
                                         {500, true},
                                         {503, true}}) {
    EXPECT_EQ(engine_status_counts_as_failure(c.status), c.counts) << c.status;
  }
  // The wording decides. A plain timeout and the absolute ceiling count, but a timeout that ends
  // "with no further prefill progress" does not, since the engine had been working on the prompt.
  EXPECT_TRUE(timeout_counts_as_failure("RIZE Viraro messages send timed out after 600s"));
  EXPECT_FALSE(
      timeout_counts_as_failure("RIZE Viraro messages send timed out after 600s with no further prefill progress"));
  EXPECT_TRUE(timeout_counts_as_failure("RIZE Viraro messages send hit its 600s absolute ceiling"));
}

}  // namespace
}  // namespace zv::admission
