/*
 * Checks the limits that refuse a model's dispatches when they come too fast: a short burst
 * window, a long window over the number of dispatches and the tokens used, and the second burst
 * check made when a request is rerouted to another model. Counts are kept per alias in a separate
 * set of limits for each engine. A check judges a dispatch and logs a refusal, while peek asks
 * about a window without dispatching. Time comes from a manual clock, so window ends and retry
 * delays can be checked exactly.
 */
#include "admission/rate_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "support/catalog_picks.hpp"

namespace zv::admission {
namespace {

using namespace std::chrono_literals;
using context::EngineId;

class RateLimits : public ::testing::Test {
 protected:
  // Oldest first.
  std::vector<log::LogEntry> lines(std::string_view category) const {
    std::vector<log::LogEntry> out;
    const auto all = log_.list();
    // The log lists its newest entry first. Walking it backwards makes back() the latest line,
    // which the tests rely on.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const auto& e = *it;
      if (e.category == category) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  log::LogStore log_{clock_};
  EngineLimits llama_{clock_};
  EngineLimits mlx_{clock_};
};

// A burst limit of 3: each step advances the clock, then dispatches once.
TEST_F(RateLimits, BurstWindowCountsFixedWindows) {
  struct Step {
    std::chrono::milliseconds advance;
    std::optional<std::uint64_t> refused_retry;  // none: admitted
  };
  // The window starts with the first dispatch and does not slide. At 2.5s the 7.5s left are cut to
  // 7, and at 9.5s the half second left is raised to 1. The dispatch at 10s opens a new window.
  // Those at 19.999s still belong to it, so they are its second and third, and the next is
  // refused.
  const std::vector<Step> steps = {
      {0ms, std::nullopt},
      {1000ms, std::nullopt},
      {1000ms, std::nullopt},
      {500ms, 7},             // 2.5 s into the window: 7.5 s left
      {7000ms, 1},            // 0.5 s left: at least 1
      {500ms, std::nullopt},  // 10 s after the start: a new window
      {9999ms, std::nullopt},
      {0ms, std::nullopt},
      {0ms, 1},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock_->advance(steps[i].advance);
    auto refused = check_dispatch_rate_limit(log_, llama_.burst, "sonnet-x", 3, context::EngineId::LlamaCpp);
    ASSERT_EQ(refused.has_value(), steps[i].refused_retry.has_value()) << "step " << i;
    if (refused) {
      EXPECT_EQ(refused->retry_after_secs, *steps[i].refused_retry) << "step " << i;
    }
  }
  // The clock has not moved, so the same window refuses again. With the three refusals in the loop
  // this makes the four log lines expected below.
  auto refused = check_dispatch_rate_limit(log_, llama_.burst, "sonnet-x", 3, context::EngineId::LlamaCpp);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->kind, protocol::ApiErrorKind::DispatchRateLimitedError);
  EXPECT_EQ(refused->message,
            "Zorvane refused this request: 'sonnet-x' has been dispatched more than 3 times in the last 10s \u2014 "
            "that looks like a runaway retry loop (a stuck client, not normal use), not real traffic. Refusing further "
            "calls to this model for about 1s to protect your machine's CPU/GPU/battery. If your client is "
            "legitimately this active, raise the dispatch rate limit for this model in Settings; otherwise, check your "
            "client for a stuck retry/reconnect loop and restart it.");
  const auto logged = lines("dispatch_rate_limit");
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged.back().status, "warn");
  EXPECT_EQ(logged.back().backend, "llama_cpp");
  EXPECT_EQ(logged.back().real_model, "sonnet-x");
  EXPECT_EQ(logged.back().summary, refused->message);
}

TEST_F(RateLimits, SustainedCountAndTokenVolume) {
  // The token limit refuses even under the count limit, and the refused request still counts.
  llama_.volume.record("a", 1000, kSustainedWindow);
  auto by_tokens = check_sustained_dispatch_limit(log_, llama_, "a", 5, 1000, context::EngineId::LlamaCpp);
  ASSERT_TRUE(by_tokens);
  EXPECT_EQ(by_tokens->kind, protocol::ApiErrorKind::SustainedDispatchLimitedError);
  EXPECT_EQ(by_tokens->retry_after_secs, 600u);
  EXPECT_EQ(by_tokens->message,
            "Zorvane refused this request: 'a' has used more than 1000 tokens in the last 600s \u2014 that looks like "
            "a stuck retry loop that's been running for a while, not a single burst. Refusing further calls to this "
            "model for about 600s to protect your machine's CPU/GPU/battery. If your client is legitimately this "
            "active, raise the sustained dispatch rate limit for this model in Settings; otherwise, check your client "
            "for a stuck retry/reconnect loop and restart it.");
  // A peek with a limit of 1 reports the limit as reached once a single dispatch has been counted.
  EXPECT_EQ(llama_.sustained.peek("a", 1, kSustainedWindow).has_value(), true) << "the refused dispatch counted";

  // Sets the two windows apart: the one for "a" began at 0s, while the one for "b" begins at 100s.
  clock_->advance(100s);
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(check_sustained_dispatch_limit(log_, llama_, "b", 2, 10, context::EngineId::Mlx));
  auto by_count = check_sustained_dispatch_limit(log_, llama_, "b", 2, 10, context::EngineId::Mlx);
  ASSERT_TRUE(by_count);
  EXPECT_NE(by_count->message.find("'b' has been dispatched more than 2 times in the last 600s"), std::string::npos);
  EXPECT_EQ(lines("sustained_dispatch_limit").size(), 2u);
  EXPECT_EQ(lines("sustained_dispatch_limit").back().backend, "mlx");

  // A refund gives one back while the window is current; never below zero, never after it expired.
  llama_.sustained.refund("b", kSustainedWindow);
  EXPECT_FALSE(check_sustained_dispatch_limit(log_, llama_, "b", 2, 10, context::EngineId::Mlx));
  // For an alias with no window this must do nothing. An unsigned count taken below zero would
  // wrap to a huge value, and the peek would report the limit as reached.
  llama_.sustained.refund("never", kSustainedWindow);
  EXPECT_FALSE(llama_.sustained.peek("never", 1, kSustainedWindow));
  clock_->advance(600s);
  llama_.sustained.refund("b", kSustainedWindow);
  EXPECT_FALSE(llama_.volume.peek("a", 1000, kSustainedWindow)) << "the volume window expired";
}

TEST_F(RateLimits, VolumeSaturatesAndPeekOfUnknownPasses) {
  EXPECT_FALSE(llama_.volume.peek("x", 1, kSustainedWindow));
  const auto max = std::numeric_limits<std::uint64_t>::max();
  llama_.volume.record("x", max - 1, kSustainedWindow);
  // The sum is past the largest 64-bit value. Wrapping would leave 3 and let the model through, so
  // the total must stop at the maximum, which the peek then finds reached.
  llama_.volume.record("x", 5, kSustainedWindow);
  EXPECT_TRUE(llama_.volume.peek("x", max, kSustainedWindow));
}

TEST_F(RateLimits, RecheckAfterRerouteCountsOnTheDispatchedModelsEngine) {
  settings::GuardSettings settings;
  settings.mlx_dispatch_rate_limit = 1;
  settings.llama_dispatch_rate_limit = 1;
  const std::string mlx_alias = zv::testing::mlx().claude_alias;
  const std::string gguf_alias = zv::testing::gguf().claude_alias;
  // With the same alias before and after there was no reroute. Counting here would charge a single
  // request twice, so the check passes without touching the window.
  EXPECT_FALSE(recheck_dispatch_rate_limit_after_reroute(log_, llama_, mlx_, mlx_alias, mlx_alias, settings));
  EXPECT_FALSE(mlx_.burst.peek(mlx_alias, 1, kBurstWindow)) << "the same alias is not counted";

  // The engine is that of the model dispatched to, not the one asked for. The first reroute uses
  // up the limit of 1 on the MLX side, and the second is refused.
  EXPECT_FALSE(recheck_dispatch_rate_limit_after_reroute(log_, llama_, mlx_, gguf_alias, mlx_alias, settings));
  auto refused = recheck_dispatch_rate_limit_after_reroute(log_, llama_, mlx_, gguf_alias, mlx_alias, settings);
  ASSERT_TRUE(refused);
  EXPECT_EQ(lines("dispatch_rate_limit").back().backend, "mlx");
  // The MLX window is already full, but this reroute goes the other way and is counted in the
  // llama limits, so it passes.
  EXPECT_FALSE(recheck_dispatch_rate_limit_after_reroute(log_, llama_, mlx_, mlx_alias, gguf_alias, settings));
  EXPECT_TRUE(llama_.burst.peek(gguf_alias, 1, kBurstWindow));
  // An alias found in no catalog is not refused.
  EXPECT_FALSE(recheck_dispatch_rate_limit_after_reroute(log_, llama_, mlx_, "a", "not-in-any-catalog", settings));
}

}  // namespace
}  // namespace zv::admission
