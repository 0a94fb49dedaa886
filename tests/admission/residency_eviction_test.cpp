// Eviction scoring: re-prefill estimates and their basis texts, recency, reload costs and the choice.
#include <cmath>

#include "admission/residency_support.hpp"
#include "support/catalog_picks.hpp"

namespace zv::testing {
namespace {

using context::EngineId;
using residency::CalibrationCurve;
using residency::EvictionCandidate;

// Checks how a running model is priced for eviction and which one is chosen. A score adds up the
// seconds to re-prefill its context, a recency penalty and the seconds to reload it, and the
// lowest total is picked. The tests build candidates by hand, script token counts, calibration
// curves and dispatch times in the world's signals, and move a manual clock shared with the
// context. The last test goes the other way and derives the candidates from the models that are
// running.
class EvictionScoreTest : public ::testing::Test {
 protected:
  EvictionScoreTest() { world_.install(ctx_->services); }

  // One id fills the names the signals are looked up by: token counts and curves are scripted
  // under the id itself, dispatch times under "claude-" plus the id. The activity instant stays
  // unset until a test assigns it.
  residency::EvictionCandidate candidate(context::EngineId engine, std::string id,
                                         std::optional<models::Architecture> arch) {
    residency::EvictionCandidate c;
    c.engine = engine;
    c.model_id = id;
    c.engine_model_name = id;
    c.claude_alias = "claude-" + id;
    c.display_name = id;
    c.architecture = arch;
    return c;
  }
  residency::EvictionScore score(const residency::EvictionCandidate& c) {
    return residency::score_eviction_candidate(*ctx_, world_.inputs, c);
  }
  // Changes just the idle-unload window, which decides how long a model counts as recently used; 0
  // switches the recency penalty off.
  void set_idle_unload(std::uint64_t secs) {
    settings::GuardSettingsPatch patch;
    patch.idle_unload_secs = secs;
    ASSERT_TRUE(ctx_->state->set_guard_settings(patch).accepted());
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<context::AppCtx> ctx_ = make_test_ctx(dir_.path, clock_);
  ResidencyWorld world_{clock_};
};

TEST_F(EvictionScoreTest, ReprefillEstimatesAndTheirBasis) {
  const std::string fallback_note = "using the measured ~1.556ms/token fallback rate)";
  struct Case {
    std::string name;
    std::optional<models::Architecture> arch;
    std::optional<std::uint64_t> tokens;
    residency::CalibrationCurve curve;
    double secs;
    std::string describe;
  };
  const residency::CalibrationCurve none{};
  // Without a usable curve the fallback gives 20,000 x 1.556 ms = 31.12 s, while the dense row
  // expects 20,000 / 91, about 219.78 s. A usable curve is coefficient times tokens to the power
  // of the exponent; a zero or not-a-number coefficient falls back, and the text then says so.
  // With no token count the cost is 0 and the basis reads calibrated even though no curve exists.
  const std::vector<Case> cases = {
      {"nothing to re-prefill", models::Architecture::dense(), std::nullopt, none, 0.0, "calibrated"},
      {"dense without calibration", models::Architecture::dense(), 20'000, none, 20'000.0 * 1000.0 / 91.0 / 1000.0,
       "ESTIMATED (no per-model calibration yet \u2014 " + fallback_note},
      {"moe without calibration", models::Architecture::moe(3, 30), 20'000, none, 31.12,
       "ESTIMATED (no per-model calibration yet \u2014 " + fallback_note},
      {"no architecture declared", std::nullopt, 20'000, none, 31.12,
       "ESTIMATED (no per-model calibration yet \u2014 " + fallback_note},
      {"usable fit",
       models::Architecture::dense(),
       20'000,
       {residency::CalibrationCurve::Kind::usable, 0.0005, 1.2, ""},
       0.0005 * std::pow(20'000.0, 1.2),
       "calibrated"},
      {"degenerate fit",
       models::Architecture::moe(3, 30),
       20'000,
       {residency::CalibrationCurve::Kind::usable, 0.0, 1.2, ""},
       31.12,
       "ESTIMATED (a calibration exists but its curve is unusable \u2014 " + fallback_note},
      {"not-a-number fit",
       models::Architecture::moe(3, 30),
       20'000,
       {residency::CalibrationCurve::Kind::usable, std::nan(""), 1.2, ""},
       31.12,
       "ESTIMATED (a calibration exists but its curve is unusable \u2014 " + fallback_note},
      {"stale",
       models::Architecture::moe(3, 30),
       20'000,
       {residency::CalibrationCurve::Kind::stale, 0, 0, "the engine build changed (b1 -> b2)"},
       31.12,
       "ESTIMATED (this model IS calibrated, but that measurement no longer applies: the engine build changed (b1 -> "
       "b2) \u2014 re-run calibration to restore it; " +
           fallback_note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const residency::EvictionCandidate cand = candidate(context::EngineId::LlamaCpp, "m", c.arch);
    // The world is shared by all rows, so a count left from an earlier row would otherwise turn an
    // absent count into a real one.
    world_.signals->tokens_by_name.erase("m");
    if (c.tokens) world_.signals->tokens_by_name["m"] = *c.tokens;
    world_.signals->curves["m"] = c.curve;
    const auto s = score(cand);
    EXPECT_NEAR(s.reprefill_secs, c.secs, 1e-9);
    EXPECT_EQ(s.reprefill_basis.describe(), c.describe);
  }
  // 0.0005 x 20,000^1.2 is about 72.48 seconds.
  EXPECT_NEAR(0.0005 * std::pow(20'000.0, 1.2), 72.48, 0.01);
}

TEST_F(EvictionScoreTest, RecencyPenaltyAndReloadCosts) {
  auto cand = candidate(context::EngineId::Mlx, "m", std::nullopt);
  set_idle_unload(600);
  // With no known last use the model is treated as recently used, so missing data does not make it
  // the preferred victim.
  EXPECT_EQ(score(cand).recency_penalty, 100000.0);  // never dispatched, no activity
  world_.signals->last_dispatch_by_alias["claude-m"] = clock_->now_monotonic();
  clock_->advance(std::chrono::seconds(10));
  EXPECT_EQ(score(cand).recency_penalty, 100000.0);
  // Brings the age to 10 + 590 = 600 seconds, exactly the window; at that point the penalty is
  // already gone.
  clock_->advance(std::chrono::seconds(590));
  EXPECT_EQ(score(cand).recency_penalty, 0.0);
  // The later of the last dispatch and the activity instant counts.
  cand.activity_instant = clock_->now_monotonic();
  EXPECT_EQ(score(cand).recency_penalty, 100000.0);
  set_idle_unload(0);
  // The activity instant is still now, so the zero comes from the disabled window and not from
  // age.
  EXPECT_EQ(score(cand).recency_penalty, 0.0);

  // Nothing is recorded yet, so each engine's default applies: 4.8 seconds for MLX and 2.85 for
  // llama.cpp.
  EXPECT_EQ(score(cand).reload_secs, 4.8);
  EXPECT_EQ(score(candidate(context::EngineId::LlamaCpp, "m", std::nullopt)).reload_secs, 2.85);
  world_.inputs.reload_costs->record(context::EngineId::Mlx, "m", 7.2);
  // Zero, negative and non-finite times must leave the recorded 7.2 alone; a not-a-number cost
  // would also make totals impossible to compare.
  for (double ignored : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
    world_.inputs.reload_costs->record(context::EngineId::Mlx, "m", ignored);
  EXPECT_EQ(score(cand).reload_secs, 7.2);
  EXPECT_EQ(score(candidate(context::EngineId::LlamaCpp, "m", std::nullopt)).reload_secs, 2.85);  // per engine
}

TEST_F(EvictionScoreTest, PickTakesTheLowestTotalAndTheEarlierOnATie) {
  // With the penalty off and no tokens scripted, each total is just the reload cost, 4.8 for all
  // three, which produces the tie.
  set_idle_unload(0);
  std::vector<residency::EvictionCandidate> list = {candidate(context::EngineId::Mlx, "a", std::nullopt),
                                                    candidate(context::EngineId::Mlx, "b", std::nullopt),
                                                    candidate(context::EngineId::Mlx, "c", std::nullopt)};
  for (auto& c : list) c.activity_instant = clock_->now_monotonic();
  EXPECT_EQ(residency::pick_eviction_candidate(*ctx_, world_.inputs, list).first, 0u);  // all equal
  world_.inputs.reload_costs->record(context::EngineId::Mlx, "c", 1.0);
  const auto [index, best] = residency::pick_eviction_candidate(*ctx_, world_.inputs, list);
  EXPECT_EQ(index, 2u);
  // The total is 0 for re-prefill, 0 for recency and the recorded 1.0 for reload.
  EXPECT_EQ(best.total(), 1.0);
  // An idle model is chosen over recently used ones whatever its other costs.
  set_idle_unload(600);
  list[0].activity_instant = clock_->now_monotonic();
  // 700 seconds exceed the 600-second window, so a becomes idle, while b and c are stamped after
  // the jump and stay recent.
  clock_->advance(std::chrono::seconds(700));
  list[1].activity_instant = list[2].activity_instant = clock_->now_monotonic();
  // Makes a expensive: 1,000,000 x 1.556 ms = 1556 s, plus 4.8 for reload. That is still far below
  // the 100000 penalty that b and c carry.
  world_.signals->tokens_by_name["a"] = 1'000'000;
  const auto [idle_index, idle_score] = residency::pick_eviction_candidate(*ctx_, world_.inputs, list);
  EXPECT_EQ(idle_index, 0u);
  EXPECT_NEAR(idle_score.total(), 1556.0 + 4.8, 1e-9);
}

TEST_F(EvictionScoreTest, CandidatesAreRunningCatalogModelsMlxFirstAndEligible) {
  const auto& l0 = gguf();
  const auto& l1 = models::LLAMA_CATALOG[1];
  const auto& m0 = mlx();
  world_.llama->run(l0.id);
  world_.llama->run(l1.id);
  // Started last, yet expected first in the list: the order goes by engine, not by start. It
  // matters because the pick gives a tie to the earlier entry.
  world_.mlx->run(m0.id);
  world_.signals->activity_by_id[l0.id] = clock_->now_monotonic();
  ASSERT_TRUE(ctx_->state->pin_model(l1.id).ok());  // pinned by catalog id: the alias names the same model

  const auto candidates = run_to_end(residency::all_evictable_local_candidates(*ctx_, world_.inputs));
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].engine, context::EngineId::Mlx);
  EXPECT_EQ(candidates[0].model_id, m0.id);
  // The MLX engine knows a model by its directory path, whereas llama.cpp uses the catalog id, so
  // signals looked up by engine name need the right form.
  EXPECT_EQ(candidates[0].engine_model_name, "models/" + m0.dir_name);
  EXPECT_EQ(candidates[0].catalog_ram, mlx_ram(m0));
  EXPECT_EQ(candidates[1].model_id, l0.id);
  EXPECT_EQ(candidates[1].engine_model_name, l0.id);
  EXPECT_EQ(candidates[1].activity_instant, clock_->now_monotonic());
}

}  // namespace
}  // namespace zv::testing
