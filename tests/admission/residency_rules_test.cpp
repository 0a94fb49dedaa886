/*
 * Checks when an idle model is unloaded, whether an alias has a way to be loaded again, which
 * instances are stopped once their alias is disabled, and what the model list reports for each
 * running row. The fixture joins a test context, fake engines and a manual clock. Tests write
 * settings, pins and disable marks through the context's state, and the functions under test read
 * them back from the same context. Steps within a test build on each other, so a pin or a recorded
 * stop from an earlier step still counts in later checks.
 */
#include "admission/residency_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "admission/admission_services.hpp"
#include "admission/engine_bodies.hpp"
#include "endpoints/fake_engine.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "support/catalog_picks.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace zv::admission {
namespace {

using namespace std::chrono_literals;
using context::EngineId;

class Residency : public ::testing::Test {
 protected:
  // The body runs after the members below are built, so both the context and the fake engines
  // exist when they are joined.
  Residency() { ctx_->services.engines = engines_.set; }

  // The coroutine reads `engine` and `alias` through the captures of a temporary closure. That
  // closure lives until the end of the full expression, so the coroutine has to finish inside
  // `run_to_end`.
  void stop_alias(context::EngineId engine, const std::string& alias) {
    zv::testing::run_to_end([&]() -> boost::asio::awaitable<int> {
      co_await stop_local_backend_if_alias_still_loaded(*ctx_, engine, alias);
      co_return 0;
    }());
  }
  // Turns "loaded this long ago" into an instant on the manual clock. Without a value the load
  // instant stays empty, which leaves the last dispatch as the only possible start of the idle
  // time.
  std::optional<IdleUnload> idle(std::uint64_t secs, bool busy, std::optional<std::chrono::seconds> loaded_ago) {
    std::optional<std::chrono::steady_clock::time_point> loaded;
    if (loaded_ago) loaded = clock_->now_monotonic() - *loaded_ago;
    return idle_unload_reason(*ctx_, secs, alias_, busy, loaded);
  }
  // Makes the fixture's alias the active one and sets whether its pin counts as automatic. A
  // failed ASSERT here leaves only this helper, and the calling test goes on.
  void set_vadud1(bool auto_pinned) {
    state::Vadud1State vadud1;
    vadud1.active_claude_alias = alias_;
    vadud1.auto_pinned = auto_pinned;
    ASSERT_TRUE(ctx_->state->set_vadud1_state(vadud1).ok());
  }
  void set_auto_unload(bool on) {
    settings::GuardSettingsPatch patch;
    patch.vadud1_auto_unload_enabled = on;
    ctx_->state->set_guard_settings(patch);
  }

  // The order of these members matters: the context's initialiser uses the directory's path and
  // the clock, so both must be declared before it. Destruction runs the other way, so the fixture
  // lets go of the context before the directory goes.
  zv::testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<context::AppCtx> ctx_ = zv::testing::make_test_ctx(dir_.path, clock_);
  zv::testing::FakeEngines engines_;
  const std::string alias_ = zv::testing::gguf().claude_alias;
};

TEST_F(Residency, IdleUnloadRules) {
  clock_->advance(3600s);
  ctx_->services.admission->last_dispatch.touch(alias_);
  clock_->advance(1200s);  // dispatched 20 minutes ago

  // Idle time runs from the later of load and dispatch. The load was 600 s ago and the dispatch
  // 1200 s ago, so the load wins, and the model counts as not dispatched to since it loaded.
  // Exactly 600 s already meets a setting of 600.
  auto reloaded = idle(600, false, 600s);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->idle, 600s);
  EXPECT_TRUE(reloaded->never_dispatched_since_load);
  EXPECT_EQ(idle_unload_message(context::EngineId::LlamaCpp, "gguf-id", alias_, *reloaded, 600),
            "Freeing the RIZE Viraro server process for 'gguf-id' (" + alias_ +
                ") \u2014 genuinely idle for 600s, never dispatched to since it loaded (past the configured 600s "
                "idle_unload_secs), so a loaded-but-idle model doesn't stay resident, holding memory with nothing "
                "routing to it");
  // Now the load lies 1800 s back, before the dispatch 1200 s ago, so the idle time is 1200 s and
  // the flag is false.
  auto dispatched = idle(600, false, 1800s);
  ASSERT_TRUE(dispatched);
  EXPECT_EQ(dispatched->idle, 1200s);
  EXPECT_FALSE(dispatched->never_dispatched_since_load);
  EXPECT_FALSE(idle(601, false, 600s)) << "below the setting";
  EXPECT_FALSE(idle(0, false, 600s)) << "idle unload off";
  EXPECT_FALSE(idle(600, true, 600s)) << "busy";
  // An alias without a dispatch and without a load instant has nothing to measure from, so no
  // reason is given.
  EXPECT_FALSE(idle_unload_reason(*ctx_, 600, "never-seen", false, std::nullopt)) << "no instant at all";

  // From here on the alias is pinned. The same call gave a reason at the top of the test, so the
  // pin alone makes the difference.
  ASSERT_TRUE(ctx_->state->pin_model(alias_).ok());
  EXPECT_FALSE(idle(600, false, 600s)) << "pinned by the user";
  set_vadud1(true);
  EXPECT_TRUE(idle(600, false, 600s)) << "pinned only by Vadud1's auto-pin";
  // State and pin are unchanged. With auto-unload off, the automatic pin holds the model just as a
  // user's pin does.
  set_auto_unload(false);
  EXPECT_FALSE(idle(600, false, 600s));
}

TEST_F(Residency, ReloadPathFollowsVadud1sAutoLoadWhileAutoLoadIsOff) {
  // The alias has a reload path because it is the active one in this state; "another" is not named
  // there. The pin flag is false, so the path does not depend on it.
  set_vadud1(false);
  EXPECT_TRUE(reload_path_exists(*ctx_, alias_));
  EXPECT_FALSE(reload_path_exists(*ctx_, "another"));
  settings::GuardSettingsPatch patch;
  patch.vadud1_auto_load_enabled = false;
  ctx_->state->set_guard_settings(patch);
  EXPECT_FALSE(reload_path_exists(*ctx_, alias_));
}

TEST_F(Residency, StopsEveryInstanceOfADisabledAliasOnItsEngine) {
  const auto& gguf = zv::testing::gguf();
  engines_.llama->run(engines_.llama->row_for(gguf.id));
  // The twin shares the model id and differs only in its row name. Both rows therefore belong to
  // the alias, while the stops are recorded under the two different names.
  auto twin = engines_.llama->row_for(gguf.id);
  twin.name = "twin-id";
  engines_.llama->run(twin);
  const auto& mlx = zv::testing::mlx();
  auto no_id = engines_.mlx->row_for(mlx.id);
  // Only the model id is cleared and the name stays. If this row were stopped too, the MLX stop
  // list would hold two entries instead of one.
  no_id.model_id.reset();
  engines_.mlx->run(no_id);
  engines_.mlx->run(engines_.mlx->row_for(mlx.id));

  stop_alias(context::EngineId::LlamaCpp, gguf.claude_alias);
  EXPECT_TRUE(engines_.llama->stops().empty()) << "not disabled: left running";
  EXPECT_TRUE(zv::testing::log_with(*ctx_, "state").empty());

  // The stop helper looks at the state at the time of the call, so the disable has to come before
  // the second attempt.
  ASSERT_TRUE(ctx_->state->disable_model_with_llama_context_override(gguf.claude_alias, state::DisableReason::manual,
                                                                     std::nullopt));
  stop_alias(context::EngineId::LlamaCpp, gguf.claude_alias);
  EXPECT_EQ(engines_.llama->stops(), (std::vector<std::string>{gguf.id, "twin-id"}));
  const auto lines = zv::testing::log_with(*ctx_, "state");  // newest first
  // One line per stopped instance. The twin was stopped last and the log is newest first, so the
  // twin is at index 0 and the catalog model at index 1.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].summary.find("'twin-id'"), std::string::npos);
  EXPECT_EQ(lines[1].summary, "Freeing the RIZE Viraro server process for '" + gguf.id + "' (" + gguf.claude_alias +
                                  ") now that its alias is disabled \u2014 disabling routing and freeing "
                                  "resources are two different guarantees, both required, so a disabled model "
                                  "doesn't stay resident, holding memory with nothing routing to it");
  EXPECT_EQ(lines[0].backend, "llama_cpp");
  EXPECT_EQ(lines[0].status, "warn");

  ASSERT_TRUE(ctx_->state->disable_model_with_llama_context_override(mlx.claude_alias, state::DisableReason::manual,
                                                                     std::nullopt));
  stop_alias(context::EngineId::Mlx, mlx.claude_alias);
  EXPECT_EQ(engines_.mlx->stops(), std::vector<std::string>{mlx.id}) << "the row without a model id is skipped";
  EXPECT_TRUE(engines_.llama->stops().size() == 2u) << "only the given engine";
}

TEST_F(Residency, ModelListCarriesDisableMarksAndOverrides) {
  const auto& gguf = zv::testing::gguf();
  // Must be a different entry from `gguf()`, because row 0 is expected to carry the disable mark
  // and row 1 to lack it.
  const auto& other = models::LLAMA_CATALOG[1];
  engines_.llama->run(engines_.llama->row_for(gguf.id));
  engines_.llama->run(engines_.llama->row_for(other.id));
  // Set before the disable, which stamps the mark with the clock's wall time; row 0 must show this
  // very value.
  clock_->set_unix_ms(1'700'000'000'000);
  ASSERT_TRUE(ctx_->state->disable_model_with_llama_context_override(
      gguf.claude_alias, state::DisableReason::auto_failure_escalation, std::nullopt));
  ASSERT_TRUE(ctx_->state->set_reasoning_effort_override(other.claude_alias, "low"));
  const auto body = zv::testing::run_to_end(engine_models_body(*ctx_, context::EngineId::LlamaCpp));
  const auto& rows = body["models"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], gguf.id);
  EXPECT_EQ(rows[0]["disabled"], true);
  EXPECT_EQ(rows[0]["disabled_reason"], "auto_failure_escalation");
  EXPECT_EQ(rows[0]["disabled_at_ms"], 1'700'000'000'000u);
  EXPECT_TRUE(rows[0]["reasoning_effort_override"].is_null());
  EXPECT_EQ(rows[1]["disabled"], false);
  EXPECT_TRUE(rows[1]["disabled_reason"].is_null());
  EXPECT_EQ(rows[1]["reasoning_effort_override"], "low");
  EXPECT_TRUE(zv::testing::run_to_end(engine_models_body(*ctx_, context::EngineId::Mlx))["models"].empty());
}

}  // namespace
}  // namespace zv::admission
