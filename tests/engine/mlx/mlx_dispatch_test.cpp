// The MLX dispatch's own rules without an engine: which 400 answers mean the model failed to load, when a request
// risks the machine's memory, the drafter's suspension window on the clock, and what a text turn does about a
// model that runs without its drafter.
#include "engine/mlx/mlx_dispatch.hpp"

#include <gtest/gtest.h>

#include "engine/mlx/dflash_files.hpp"
#include "engine/mlx/mlx_drafter_suspension.hpp"
#include "engine/mlx/mlx_memory_risk.hpp"
#include "json/json.hpp"
#include "support/temp_dir.hpp"

namespace zv::engine::mlx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Intent = DraftIntent::Variant;

const models::MlxModelSpec& dflash_row() { return *models::mlx_catalog::find_spec("qwen3.8-27b-4bit"); }

TEST(MlxLoadFailure, OnlyADetailTextThatBeginsWithTheLoadFailure) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"detail": "  Failed to load model: x"})", true},
      {R"({"detail": "Failed to load model:"})", true},
      {R"({"detail": "failed to load model: x"})", false},
      {R"({"detail": "Bad request: Failed to load model: x"})", false},
      {R"({"detail": {"message": "Failed to load model: x"}})", false},
      {R"({"error": "Failed to load model: x"})", false},
      {R"(["Failed to load model: x"])", false},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(is_load_failure(json::parse(body).value()), expected) << body;
  }
}

TEST(MlxMemoryRisk, NeedAgainstTheSmallerCeilingFromEightyFivePercent) {
  models::MlxModelSpec spec = dflash_row();
  spec.memory_limit_bytes = 24'000'000'000ULL;
  spec.memory_estimate_base_bytes = 20'000'000'000ULL;
  spec.memory_estimate_bytes_per_token = 1'000'000ULL;
  EXPECT_EQ(memory_need_bytes(spec, 400), 20'400'000'000ULL);
  EXPECT_EQ(memory_budget_bytes(spec, std::nullopt), 24'000'000'000ULL);
  EXPECT_EQ(memory_budget_bytes(spec, 22'000'000'000ULL), 22'000'000'000ULL);
  EXPECT_TRUE(memory_at_risk(20'400'000'000ULL, 24'000'000'000ULL));  // exactly 85 %
  EXPECT_FALSE(memory_at_risk(20'399'999'999ULL, 24'000'000'000ULL));
  EXPECT_TRUE(memory_at_risk(std::numeric_limits<std::uint64_t>::max(),
                             std::numeric_limits<std::uint64_t>::max()));  // the product saturates
  // Saturating: a huge prompt needs the most there is rather than wrapping round.
  EXPECT_EQ(memory_need_bytes(spec, std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());

  spec.memory_estimate_bytes_per_token.reset();
  EXPECT_FALSE(memory_need_bytes(spec, 400));
  spec.memory_limit_bytes.reset();
  EXPECT_FALSE(memory_budget_bytes(spec, std::nullopt));
}

TEST(DrafterSuspension, EachImageRenewsTheWindowAndOnlyAnEndLowersTheFlag) {
  auto clock = std::make_shared<ManualClock>();
  DrafterSuspensions suspensions(clock);
  EXPECT_FALSE(suspensions.active());
  suspensions.suspend("a");
  clock->advance(60s);
  suspensions.suspend("a");  // a second image 60 s later
  clock->advance(80s);
  EXPECT_TRUE(suspensions.suspended("a"));
  clock->advance(11s);
  EXPECT_FALSE(suspensions.suspended("a"));
  EXPECT_TRUE(suspensions.active());  // expiry alone leaves the flag up

  suspensions.suspend("b");
  suspensions.end("a", false);
  EXPECT_TRUE(suspensions.active());  // b is still suspended
  suspensions.end("b", true);
  EXPECT_TRUE(suspensions.active());  // another resident model still runs drafter-less for an image
  suspensions.end("b", false);
  EXPECT_FALSE(suspensions.active());
}

TEST(DrafterSuspension, TextTurnAction) {
  testing::TempDir dir;
  const auto base = dir.path / "python-env";
  const DraftIntent suspended_intent{Intent::SuspendedForMultimodal};
  const DraftIntent engaged{Intent::Engage, "/d", std::nullopt, DrafterKind::dflash2};
  const DraftIntent off{Intent::DisabledInSettings};
  struct Case {
    std::optional<DraftIntent> intent;
    bool suspended;
    TextTurnAction expected;
  };
  const std::vector<Case> missing_drafter = {
      {std::nullopt, false, TextTurnAction::keep},
      {engaged, false, TextTurnAction::keep},
      {off, true, TextTurnAction::keep},
      {off, false, TextTurnAction::end_suspension},
      {suspended_intent, true, TextTurnAction::keep},
      {suspended_intent, false, TextTurnAction::end_suspension},  // a restart could not engage it
  };
  for (const auto& c : missing_drafter) {
    EXPECT_EQ(text_turn_action(c.intent, c.suspended, base, dflash_row()), c.expected)
        << static_cast<int>(c.intent ? c.intent->variant : Intent::NoDrafter) << " " << c.suspended;
  }

  // With the drafter's weights and packages in place the window's end brings the drafter back.
  testing::place_dflash_drafter(base, dflash_row());
  EXPECT_EQ(text_turn_action(suspended_intent, false, base, dflash_row()), TextTurnAction::restart_with_drafter);
}

}  // namespace
}  // namespace zv::engine::mlx
