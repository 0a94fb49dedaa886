// Start-up (load with recovery and one-off migrations) and saving (retries, the failed-save marker, the real
// disk writer), on real files in temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "state/state_test_support.hpp"

using namespace zv::state;

namespace zv {
namespace {

using state_test::Harness;
using state_test::read_file;
using state_test::TempDir;
using state_test::write_file;

const std::string RESET =
    " — falling back to defaults. EVERY previously persisted setting (disabled models, guard settings, etc.) has "
    "been reset.";
const std::string PRESERVED = " The unreadable file was preserved at {path}.corrupt-1700000000000 for manual recovery.";
const std::string GUARD_MIGRATION_3 =
    "Zorvane updated 3 setting(s) to new recommended defaults: the default-model slot now starts on demand instead "
    "of refusing; Zorvane waits longer for a model to finish loading before giving up; a model is switched off "
    "automatically after more repeated failures than before.";
const std::string LLAMA_MIGRATION =
    "Zorvane updated 1 local-model setting(s) to new recommended defaults: your local GGUF models now use a faster "
    "prompt-lookup drafting technique by default.";
const std::string MARKER_LINE =
    "Zorvane: the previous run's last save attempt failed and never landed on disk (last persist() attempt failed "
    "after retries: disk full) — a change made just before the app last closed or crashed may not have survived "
    "this restart. Check disabled models, guard settings, etc. against what you expect.";

// '*' matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  const auto head = pattern.substr(0, star);
  if (!text.starts_with(head)) return false;
  const auto rest = pattern.substr(star + 1);
  for (std::size_t i = head.size(); i <= text.size(); ++i) {
    if (glob_match(rest, text.substr(i))) return true;
  }
  return false;
}

std::string with_path(std::string text, const std::string& path) {
  for (auto at = text.find("{path}"); at != std::string::npos; at = text.find("{path}")) {
    text.replace(at, 6, path);
  }
  return text;
}

enum class After { absent, unchanged, rewritten, set_aside };

struct StartupCase {
  const char* name;
  std::optional<std::string> file;  // the state file's content; none: no file
  std::optional<std::string> marker;
  std::vector<std::string> lines;    // printed, in order ("{path}" is the state file, '*' any text)
  std::vector<std::string> warning;  // the start-up text, line by line
  After after;
  int saves;
  std::function<void(const PersistedState&)> check = nullptr;
};

TEST(StateLoad, StartupFixtures) {
  const std::string v1 = R"("guard_defaults_version":1,"llama_tuning_defaults_version":1)";
  const StartupCase cases[] = {
      {"no file", std::nullopt, std::nullopt, {}, {}, After::absent, 0},
      {"empty object", "{}", std::nullopt, {}, {}, After::unchanged, 0},
      {"garbage",
       "this is not json",
       std::nullopt,
       {"Zorvane: state file {path} exists but failed to parse (*)" + RESET + PRESERVED},
       {"Zorvane: state file {path} exists but failed to parse (*)" + RESET + PRESERVED},
       After::set_aside,
       0},
      {"invalid UTF-8",
       "{\"gateway_key\":\"\xff\xfe\"}",
       std::nullopt,
       {"Zorvane: state file {path} exists but failed to parse (*)" + RESET + PRESERVED},
       {"Zorvane: state file {path} exists but failed to parse (*)" + RESET + PRESERVED},
       After::set_aside,
       0},
      {"a member of the wrong type",
       R"({"pinned_models":null,"gateway_key":"keep-me"})",
       std::nullopt,
       {"Zorvane: state file {path} exists but failed to parse (*null*)" + RESET + PRESERVED},
       {"Zorvane: state file {path} exists but failed to parse (*null*)" + RESET + PRESERVED},
       After::set_aside,
       0},
      {"guard migration, all three",
       R"({"guard_settings":{"vadud1_auto_load_enabled":false,"autoload_wait_secs":45,"local_failure_escalation_threshold":3}})",
       std::nullopt,
       {GUARD_MIGRATION_3},
       {GUARD_MIGRATION_3},
       After::rewritten,
       1,
       [](const PersistedState& s) {
         EXPECT_TRUE(s.guard_settings.vadud1_auto_load_enabled);
         EXPECT_EQ(s.guard_settings.autoload_wait_secs, 180u);
         EXPECT_EQ(s.guard_settings.local_failure_escalation_threshold, 10u);
       }},
      {"guard migration, a value the user chose stays",
       R"({"guard_settings":{"vadud1_auto_load_enabled":false,"autoload_wait_secs":60,"local_failure_escalation_threshold":3}})",
       std::nullopt,
       {"Zorvane updated 2 setting(s) to new recommended defaults: the default-model slot now starts on demand "
        "instead of refusing; a model is switched off automatically after more repeated failures than before."},
       {"Zorvane updated 2 setting(s) to new recommended defaults: the default-model slot now starts on demand "
        "instead of refusing; a model is switched off automatically after more repeated failures than before."},
       After::rewritten,
       1,
       [](const PersistedState& s) { EXPECT_EQ(s.guard_settings.autoload_wait_secs, 60u); }},
      {"guard migration already done",
       R"({"guard_settings":{"vadud1_auto_load_enabled":false,"autoload_wait_secs":45,"local_failure_escalation_threshold":3},"guard_defaults_version":1})",
       std::nullopt,
       {},
       {},
       After::unchanged,
       0},
      {"older guard names, migrated",
       R"({"guard_settings":{"ollama_failure_escalation_threshold":3,"ollama_control_stall_secs":25}})",
       std::nullopt,
       {"Zorvane updated 1 setting(s) to new recommended defaults: a model is switched off automatically after "
        "more repeated failures than before."},
       {"Zorvane updated 1 setting(s) to new recommended defaults: a model is switched off automatically after "
        "more repeated failures than before."},
       After::rewritten,
       1,
       [](const PersistedState& s) {
         EXPECT_EQ(s.guard_settings.local_failure_escalation_threshold, 10u);
         EXPECT_EQ(s.guard_settings.control_plane_stall_secs, 25u);
       }},
      {"older guard names, kept",
       R"({"guard_settings":{"ollama_failure_escalation_threshold":7},)" + v1 + "}",
       std::nullopt,
       {},
       {},
       After::unchanged,
       0,
       [](const PersistedState& s) { EXPECT_EQ(s.guard_settings.local_failure_escalation_threshold, 7u); }},
      {"older and current guard name together",
       R"({"guard_settings":{"ollama_failure_escalation_threshold":7,"local_failure_escalation_threshold":8}})",
       std::nullopt,
       {"Zorvane: state file {path} exists but failed to parse (*duplicate*)" + RESET + PRESERVED},
       {"Zorvane: state file {path} exists but failed to parse (*duplicate*)" + RESET + PRESERVED},
       After::set_aside,
       0},
      {"llama migration",
       R"({"llama_tuning":{"llama_spec_type":"none"},"guard_defaults_version":1})",
       std::nullopt,
       {LLAMA_MIGRATION},
       {LLAMA_MIGRATION},
       After::rewritten,
       1,
       [](const PersistedState& s) { EXPECT_EQ(s.llama_tuning.llama_spec_type, "ngram-map-k4v"); }},
      {"llama migration already done",
       R"({"llama_tuning":{"llama_spec_type":"none"},)" + v1 + "}",
       std::nullopt,
       {},
       {},
       After::unchanged,
       0},
      {"both migrations, one save",
       R"({"guard_settings":{"vadud1_auto_load_enabled":false,"autoload_wait_secs":45,"local_failure_escalation_threshold":3},"llama_tuning":{"llama_spec_type":"none"}})",
       std::nullopt,
       {GUARD_MIGRATION_3, LLAMA_MIGRATION},
       {GUARD_MIGRATION_3, LLAMA_MIGRATION},
       After::rewritten,
       1},
      {"invalid guard settings are reset in memory only",
       R"({"guard_settings":{"idle_unload_secs":10,"inference_chat_stall_secs":0},)" + v1 + "}",
       std::nullopt,
       {"Zorvane: state file {path} has invalid guard settings (inference_chat_stall_secs must be at least 1s (0 "
        "would effectively disable the guard it configures); idle_unload_secs must be 0 (disabled) or at least 300s "
        "— anything shorter risks thrashing a model that's genuinely still in use between requests) — resetting "
        "guard settings to defaults. Every other persisted setting (disabled models, etc.) is unaffected."},
       {"Zorvane: state file {path} has invalid guard settings (*) — resetting guard settings to defaults. Every "
        "other persisted setting (disabled models, etc.) is unaffected."},
       After::unchanged,
       0},
      {"cache ceiling clamp is printed but not a warning",
       R"({"llama_tuning":{"llama_cache_ram_mib":4000000000},)" + v1 + "}",
       std::nullopt,
       {"Zorvane: persisted llama_cache_ram_mib (4000000000) exceeds the current catalog-derived ceiling (*) — "
        "clamping. This happens when a large catalog entry is removed; every other tuning value is unaffected."},
       {},
       After::unchanged,
       0},
      {"older list of disabled models",
       R"({"disabled_models":["a","a","b"],)" + v1 + "}",
       std::nullopt,
       {},
       {},
       After::unchanged,
       0,
       [](const PersistedState& s) {
         const DisabledEntry manual_now{DisableReason::manual, Harness::NOW_MS, 0, std::nullopt, std::nullopt};
         EXPECT_EQ(s.disabled_models, (std::map<std::string, DisabledEntry>{{"a", manual_now}, {"b", manual_now}}));
       }},
      {"marker",
       "{" + v1 + "}",
       "last persist() attempt failed after retries: disk full",
       {MARKER_LINE},
       {MARKER_LINE},
       After::unchanged,
       0},
      // A marker written on a full disk keeps no text: the line gives no empty reason.
      {"empty marker",
       "{" + v1 + "}",
       "",
       {"Zorvane: the previous run's last save attempt failed and never landed on disk — a change made just before "
        "the app last closed or crashed may not have survived this restart. Check disabled models, guard settings, "
        "etc. against what you expect."},
       {"Zorvane: the previous run's last save attempt failed and never landed on disk — a change made just before "
        "the app last closed or crashed may not have survived this restart. Check disabled models, guard settings, "
        "etc. against what you expect."},
       After::unchanged,
       0},
      {"garbage and marker",
       "{",
       "last persist() attempt failed after retries: disk full",
       {"Zorvane: state file {path} exists but failed to parse (*)" + RESET + PRESERVED, MARKER_LINE},
       {"Zorvane: state file {path} exists but failed to parse (*)" + RESET + PRESERVED, MARKER_LINE},
       After::set_aside,
       0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path / "zorvane-state.json";
    const auto marker = dir.path / "zorvane-state.json.unpersisted-warning";
    if (c.file) write_file(path, *c.file);
    if (c.marker) write_file(marker, *c.marker);
    Harness h;
    auto app = AppState::load(path, h.options());

    ASSERT_EQ(h.lines->size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_TRUE(glob_match(with_path(c.lines[i], path.string()), (*h.lines)[i])) << (*h.lines)[i];
    }
    if (c.warning.empty()) {
      EXPECT_EQ(app->startup_warning(), std::nullopt);
    } else {
      ASSERT_TRUE(app->startup_warning().has_value());
      std::string expected;
      for (const auto& line : c.warning) expected += (expected.empty() ? "" : "\n") + with_path(line, path.string());
      EXPECT_TRUE(glob_match(expected, *app->startup_warning())) << *app->startup_warning();
    }
    EXPECT_EQ(h.writes->load(), c.saves);
    EXPECT_FALSE(std::filesystem::exists(marker));

    const auto on_disk = read_file(path);
    switch (c.after) {
      case After::absent: EXPECT_FALSE(on_disk.has_value()); break;
      case After::unchanged: EXPECT_EQ(on_disk, c.file); break;
      case After::set_aside: {
        EXPECT_FALSE(on_disk.has_value());
        EXPECT_EQ(read_file(dir.path / "zorvane-state.json.corrupt-1700000000000"), c.file);
        // The next start, with no change in between, finds no file and says nothing.
        Harness again;
        auto reloaded = AppState::load(path, again.options());
        EXPECT_TRUE(again.lines->empty());
        EXPECT_EQ(reloaded->startup_warning(), std::nullopt);
        break;
      }
      case After::rewritten: {
        ASSERT_TRUE(on_disk.has_value());
        auto doc = read_state_document(*on_disk, 0);
        ASSERT_TRUE(doc.ok());
        EXPECT_EQ(doc->guard_defaults_version, 1u);
        EXPECT_EQ(doc->llama_tuning_defaults_version, 1u);
        if (c.check) c.check(*doc);
        // The next start has nothing more to say.
        Harness again;
        auto reloaded = AppState::load(path, again.options());
        EXPECT_TRUE(again.lines->empty());
        EXPECT_EQ(again.writes->load(), 0);
        break;
      }
    }
    if (c.check && c.after != After::rewritten) c.check(app->snapshot());
  }
}

TEST(StateLoad, AFileThatCannotBeReadIsSetAsideAndReported) {
  TempDir dir;
  const auto path = dir.path / "zorvane-state.json";
  std::filesystem::create_directory(path);
  write_file(path / "inside", "precious");
  Harness h;
  auto app = AppState::load(path, h.options());
  ASSERT_EQ(h.lines->size(), 1u);
  EXPECT_EQ((*h.lines)[0], "Zorvane: state file " + path.string() + " exists but could not be read (Is a directory)" +
                               RESET + with_path(PRESERVED, path.string()));
  EXPECT_EQ(app->startup_warning(), std::optional<std::string>((*h.lines)[0]));
  EXPECT_EQ(read_file(dir.path / "zorvane-state.json.corrupt-1700000000000" / "inside"),
            std::optional<std::string>("precious"));
  EXPECT_TRUE(app->pin_model("m").ok());
  EXPECT_TRUE(read_file(path).has_value());
}

TEST(StateLoad, WhenABadFileCannotBeSetAsideNoSaveReplacesIt) {
  TempDir dir;
  const auto path = dir.path / "zorvane-state.json";
  write_file(path, "{ broken");
  // A directory in the way of the set-aside name makes the rename fail.
  std::filesystem::create_directories(dir.path / "zorvane-state.json.corrupt-1700000000000" / "full");
  Harness h;
  auto app = AppState::load(path, h.options());
  ASSERT_EQ(h.lines->size(), 1u);
  EXPECT_TRUE((*h.lines)[0].ends_with(" The unreadable file could NOT be preserved for recovery (rename failed)."));

  const auto pinned = app->pin_model("m");
  ASSERT_FALSE(pinned.ok());
  EXPECT_NE(pinned.error().find("could not be set aside"), std::string::npos) << pinned.error();
  EXPECT_TRUE(app->is_pinned("m"));
  EXPECT_FALSE(app->get_gateway_key().save.ok());
  EXPECT_EQ(read_file(path), std::optional<std::string>("{ broken"));
  EXPECT_EQ(h.writes->load(), 0);
}

TEST(StateLoad, AMarkerLeftByAFailedRunIsReportedAtTheNextStart) {
  TempDir dir;
  const auto path = dir.path / "zorvane-state.json";
  {
    Harness h;
    auto app = AppState::load(path, h.options());
    *h.failures = 3;
    EXPECT_FALSE(app->set_last_update_check_at_ms(5).ok());
  }
  Harness h;
  auto app = AppState::load(path, h.options());
  ASSERT_EQ(h.lines->size(), 1u);
  EXPECT_NE((*h.lines)[0].find("(last persist() attempt failed after retries: disk refused write 3)"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "zorvane-state.json.unpersisted-warning"));
}

TEST(StateLoad, AMarkerThatIsNotTextIsLeftAloneAndNotReported) {
  TempDir dir;
  const auto path = dir.path / "zorvane-state.json";
  const auto marker = dir.path / "zorvane-state.json.unpersisted-warning";
  write_file(marker, "\xff\xfe");
  Harness h;
  auto app = AppState::load(path, h.options());
  EXPECT_TRUE(h.lines->empty());
  EXPECT_EQ(app->startup_warning(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// The process id of a child that has already exited and been reaped.
pid_t a_finished_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(StateLoad, TemporaryFilesOfProcessesKilledMidSaveAreRemovedAtStart) {
  TempDir dir;
  const auto path = dir.path / "zorvane-state.json";
  const std::string dead = std::to_string(a_finished_process());
  const std::string alive = std::to_string(::getppid());
  for (const auto* name : {".zorvane-state.json.tmp-", ".other.json.tmp-"}) write_file(dir.path / (name + dead), "{}");
  write_file(dir.path / (".zorvane-state.json.tmp-" + alive), "{}");
  write_file(dir.path / ".zorvane-state.json.tmp-notapid", "{}");
  Harness h;
  auto app = AppState::load(path, h.options());
  EXPECT_FALSE(std::filesystem::exists(dir.path / (".zorvane-state.json.tmp-" + dead)));
  EXPECT_TRUE(std::filesystem::exists(dir.path / (".zorvane-state.json.tmp-" + alive))) << "a live process's save";
  EXPECT_TRUE(std::filesystem::exists(dir.path / ".zorvane-state.json.tmp-notapid"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / (".other.json.tmp-" + dead))) << "another file's";
  EXPECT_TRUE(h.lines->empty());
}

}  // namespace
}  // namespace zv
