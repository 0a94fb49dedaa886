// The start-up re-key of per-model settings: settings under old aliases move to the current ones with the rename
// line, settings of models this build does not have are reported and kept, and a second start changes nothing.
#include "routing/alias_migration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "state/app_state.hpp"
#include "support/composed_gateway_fixture.hpp"
#include "support/gateway_fixture.hpp"
#include "support/wait_until.hpp"

namespace zv::admission {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

class AliasMigration : public testing::GatewayFixture {
 protected:
  void SetUp() override {}

  std::filesystem::path state_path() { return dir_.path / "data" / "zorvane-state.json"; }

  // A state file written the way an earlier build left it.
  void write_fixture() {
    auto s = state::AppState::load(state_path());
    // The dated rename: a disabled entry and a pin under an old GGUF alias.
    ASSERT_TRUE(s->disable_model_with_llama_context_override("claude-qw-en27-lm-zv",
                                                             state::DisableReason::auto_failure_escalation, 4096));
    ASSERT_TRUE(s->pin_model("claude-qw-en27-lm-zv"));
    // An alias that an earlier build computed from the GGUF id, with a reasoning cap and a status flag.
    ASSERT_TRUE(s->set_reasoning_effort_override("claude-or-ni-th-15-gg", "low"));
    ASSERT_TRUE(s->mark_model_status_flag("claude-or-ni-th-15-gg", state::ModelStatusFlag::removed_from_catalog(7)));
    // A pair whose new alias no catalog has moves nothing; keys of models this build does not know stay.
    ASSERT_TRUE(s->pin_model("zz-unknown-model"));
    ASSERT_TRUE(s->set_vision_check_status("aa-gone-model", {1, true, "ok"}));
  }

  void start_with_rekey() {
    context::GatewayConfig config;
    config.startup_tasks.push_back({"per-model settings re-key", routing::start_per_model_settings_rekey});
    start(std::move(config));
  }

  // The audit is the last step of the task.
  std::vector<log::LogEntry> wait_for_audit() {
    std::vector<log::LogEntry> lines;
    const bool audited = wait_until(
        [&] {
          lines = log_lines_with("state");
          return std::ranges::any_of(lines, [](const log::LogEntry& e) {
            return e.summary.find("saved per-model setting(s) refer to models") != std::string::npos;
          });
        },
        5s);
    if (!audited) ADD_FAILURE() << "no audit line";
    return audited ? lines : std::vector<log::LogEntry>{};
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(AliasMigration, OldAliasesAreRekeyedOnceAndOrphansReported) {
  write_fixture();
  start_with_rekey();
  auto lines = wait_for_audit();
  std::vector<std::string> summaries;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) summaries.push_back(it->summary);
  const std::vector<std::string> expected = {
      "Renamed claude-or-ni-th-15-gg to claude-or-nith15-9b-q4km-gg \u2014 this local model's routing alias "
      "moved from a computed value to a hand-curated one. If you've pasted claude-or-ni-th-15-gg into a "
      "client's Model list override, update it to claude-or-nith15-9b-q4km-gg.",
      "Renamed claude-qw-en27-lm-zv to claude-qw-en3627b-q4kxl-gg \u2014 this local model's routing alias moved "
      "from a computed value to a hand-curated one. If you've pasted claude-qw-en27-lm-zv into a client's Model "
      "list override, update it to claude-qw-en3627b-q4kxl-gg.",
      // A cleared status flag leaves its model's emptied list in the file, which still counts as an entry.
      "3 saved per-model setting(s) refer to models this build no longer has \u2014 they are kept, not deleted, but "
      "they do nothing: pinned:zz-unknown-model, status-flag:claude-or-ni-th-15-gg, vision-check:aa-gone-model",
  };
  EXPECT_EQ(summaries, expected);

  auto& s = *ctx().state;
  EXPECT_FALSE(s.is_pinned("claude-qw-en27-lm-zv"));
  EXPECT_TRUE(s.is_pinned("claude-qw-en3627b-q4kxl-gg"));
  auto entry = s.disabled_entry("claude-qw-en3627b-q4kxl-gg");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->reason, state::DisableReason::auto_failure_escalation);
  EXPECT_EQ(entry->probation_attempts, 0u);
  EXPECT_FALSE(entry->llama_context_override.has_value());
  EXPECT_FALSE(s.is_disabled("claude-qw-en27-lm-zv"));
  EXPECT_EQ(s.reasoning_effort_override("claude-or-nith15-9b-q4km-gg"), "low");
  EXPECT_TRUE(s.model_status_flag("claude-or-nith15-9b-q4km-gg", state::ModelStatusFlagKind::removed_from_catalog));
  EXPECT_FALSE(s.reasoning_effort_override("claude-or-ni-th-15-gg").has_value());
  EXPECT_TRUE(s.is_pinned("zz-unknown-model"));

  // A second start: no rename, nothing moved, the file unchanged.
  const std::string after_first = read_file(state_path());
  runtime_.reset();
  start_with_rekey();
  lines = wait_for_audit();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].summary, expected[2]);
  EXPECT_EQ(read_file(state_path()), after_first);
}

TEST_F(AliasMigration, PairWithAnUnknownNewAliasMovesNothing) {
  start();
  ASSERT_TRUE(ctx().state->pin_model("claude-old-zv"));
  routing::migrate_one_local_alias(ctx(), "claude-old-zv", "claude-not-in-any-catalog");
  routing::migrate_one_local_alias(ctx(), "claude-old-zv", "claude-old-zv");
  EXPECT_TRUE(ctx().state->is_pinned("claude-old-zv"));
  EXPECT_TRUE(log_lines_with("state").empty());
}

// The shipped gateway moves settings an earlier build saved under client aliases onto catalog ids once, and the
// Live Log says how many moved.
class ComposedRekey : public testing::ComposedGatewayFixture {};

TEST_F(ComposedRekey, SettingsUnderAliasesMoveOntoCatalogIdsWithTheirLogLine) {
  const auto state_path = dir_.path / "data" / "zorvane-state.json";
  std::filesystem::create_directories(state_path.parent_path());
  std::ofstream(state_path) << R"({"pinned_models":["claude-qw-en3627b-q4kxl-gg"],)"
                               R"("disabled_models":{"claude-qw-en3627b-4bit-zv":)"
                               R"({"reason":"manual","disabled_at_ms":1}}})";
  start_composed();

  const std::string moved =
      "Moved 2 saved per-model setting(s) onto stable model IDs so they survive future alias renames.";
  const auto moved_lines = [&] {
    return std::ranges::count_if(log_lines_with("state"), [&](const log::LogEntry& e) { return e.summary == moved; });
  };
  EXPECT_TRUE(wait_until([&] { return moved_lines() > 0; }, 10s)) << "no re-key line";
  EXPECT_EQ(moved_lines(), 1);
  const auto* gguf = models::llama_catalog::find_spec_by_claude_alias("claude-qw-en3627b-q4kxl-gg");
  const auto* mlx = models::mlx_catalog::find_spec_by_claude_alias("claude-qw-en3627b-4bit-zv");
  ASSERT_TRUE(gguf != nullptr && mlx != nullptr);
  std::ifstream in(state_path);
  const auto saved = json::parse(std::string(std::istreambuf_iterator<char>(in), {})).value();
  EXPECT_EQ(saved["pinned_models"], json::Value::array({gguf->id}));
  EXPECT_TRUE(saved["disabled_models"].contains(mlx->id)) << json::dump(saved["disabled_models"]);
}

}  // namespace
}  // namespace zv::admission
