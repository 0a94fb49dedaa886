// The accessors of AppState: per-model state under canonical keys, the start-up re-key, the system-wide
// records and the settings, each checked in memory and on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "settings/calibration_provenance.hpp"
#include "state/state_test_support.hpp"
#include "support/catalog_picks.hpp"

using namespace zv::state;

namespace zv {
namespace {

using state_test::Harness;
using state_test::read_file;
using state_test::TempDir;
using state_test::write_file;

// Test fixture: app stays null until a test calls load(), so load() comes first in the tests built
// on it. Members are destroyed in reverse order, so the store is released before the harness whose
// clock and writer counters it was given, and the directory goes last.
class AppStateTest : public ::testing::Test {
 protected:
  // Writes the given text as the state file before loading, so a test can start from a file with
  // aliases, old entries or odd values. Without an argument nothing is written, and the store
  // starts with no file.
  void load(const std::optional<std::string>& file = std::nullopt) {
    if (file) write_file(path(), *file);
    app = AppState::load(path(), h.options());
    // Load may write on its own account; resetting the counter afterwards lets tests state exact
    // counts, such as one save for a new gateway key.
    h.writes->store(0);
  }
  std::filesystem::path path() const { return dir.path / "zorvane-state.json"; }
  // Parses the file afresh on each call, so it shows what a restart would read and not what memory
  // holds. A missing or unreadable file records a failure and yields an empty state, so the test
  // continues without dereferencing nothing. The result is a copy: using operator[] on it can
  // insert a default entry, but touches neither the file nor the store.
  PersistedState on_disk() const {
    auto text = read_file(path());
    EXPECT_TRUE(text.has_value());
    auto doc = read_state_document(text.value_or("{}"), 0);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? doc.value() : PersistedState{};
  }
  // Counts write attempts since load(), refused ones included. Tests compare it before and after a
  // call to tell a change that saves from one that leaves the disk alone.
  int saves() const { return h.writes->load(); }
  // The harness clock moves only when a test advances it, so a time read after a call equals the
  // time that call stored.
  std::uint64_t now() const { return h.clock->now_unix_ms(); }

  TempDir dir;
  Harness h;
  std::shared_ptr<AppState> app;
};

// The effective-tuning helpers read the settings straight from AppState.
static_assert(settings::TuningSettingsSource<AppState>);

using testing::gguf;
using testing::mlx;

// A model can be named by its catalog id, its Claude alias or its Codex alias, and all three must
// give the id, for both catalogs. An id maps to itself, so applying the function twice is
// harmless. A name neither catalog knows comes back unchanged, which is why other tests can use
// short keys such as "m".
TEST(CanonicalModelKey, ResolvesAliasesToCatalogIds) {
  struct Case {
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"no-catalog-knows-me", "no-catalog-knows-me"},
      {gguf().id, gguf().id},
      {gguf().claude_alias, gguf().id},
      {gguf().codex_alias, gguf().id},
      {mlx().id, mlx().id},
      {mlx().claude_alias, mlx().id},
      {mlx().codex_alias, mlx().id},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AppState::canonical_model_key(c.key), c.expected) << c.key;
}

TEST_F(AppStateTest, DisableLifeCycle) {
  load();
  const std::string id = gguf().id;
  // Disabled under one alias, then looked up by id and by the other alias: the setter and the
  // getter must both resolve the name.
  ASSERT_TRUE(
      app->disable_model_with_llama_context_override(gguf().claude_alias, DisableReason::manual, std::nullopt).ok());
  EXPECT_TRUE(app->is_disabled(id));
  EXPECT_TRUE(app->is_disabled(gguf().codex_alias));
  // Looks for the id itself in the file, since a lookup through the store would also succeed if it
  // translated names on reading alone.
  EXPECT_EQ(on_disk().disabled_models.count(id), 1u);

  // Probation and recovery leave a manual disable, or a model that is not disabled, alone, and do not save.
  const int before = saves();
  EXPECT_EQ(app->record_probation_attempt("not-disabled").value(), 0u);
  EXPECT_FALSE(app->auto_recover_if_failure_escalated("not-disabled").value());
  EXPECT_EQ(app->record_probation_attempt(id).value(), 0u);
  EXPECT_FALSE(app->auto_recover_if_failure_escalated(id).value());
  EXPECT_EQ(saves(), before);
  EXPECT_EQ(app->disabled_entry(id)->reason, DisableReason::manual);

  // Disabling a model that is already disabled replaces the entry: the manual reason gives way to
  // the automatic one, now with a context override of 32768.
  ASSERT_TRUE(app->disable_model_with_llama_context_override(id, DisableReason::auto_failure_escalation, 32768).ok());
  // Must be read before the clock advances, because it stands for the time stored in the entry and
  // is passed back to the store later.
  const std::uint64_t disabled_at = now();
  h.clock->advance(std::chrono::seconds(5));
  // Two attempts under two names give 1 and then 2, so they share one counter on the catalog id.
  EXPECT_EQ(app->record_probation_attempt(id).value(), 1u);
  EXPECT_EQ(app->record_probation_attempt(gguf().claude_alias).value(), 2u);
  // Probation updates the attempt count and the time of the last attempt, here five seconds after
  // the disable. The original disable time and the 32768 override stay as they were.
  EXPECT_EQ(app->disabled_entry(id),
            (DisabledEntry{DisableReason::auto_failure_escalation, disabled_at, 2, now(), 32768}));

  h.clock->advance(std::chrono::seconds(5));
  // The caller hands back the original disable time and the count of 2, and the entry keeps both.
  // The last-attempt time moves on to the present, while the context override is dropped, as the
  // expected entry shows with its empty last field.
  ASSERT_TRUE(app->redisable_after_failed_probation_probe(id, disabled_at, 2).ok());
  const DisabledEntry redisabled{DisableReason::auto_failure_escalation, disabled_at, 2, now(), std::nullopt};
  EXPECT_EQ(app->disabled_entry(id), redisabled);
  EXPECT_EQ(on_disk().disabled_models[id], redisabled);

  // Recovery removes the entry because its reason is auto_failure_escalation, and returns true to
  // say so; the same call returned false for the manual disable above.
  EXPECT_TRUE(app->auto_recover_if_failure_escalated(gguf().codex_alias).value());
  EXPECT_FALSE(app->is_disabled(id));
  EXPECT_TRUE(on_disk().disabled_models.empty());

  const int saves_before_enable = saves();
  EXPECT_TRUE(app->enable_model(id).ok());  // saves even with nothing to remove
  EXPECT_EQ(saves(), saves_before_enable + 1);

  // The daily-cap reason is automatic too, yet probation does not count it: the result is 0.
  // Enabling the model still removes it, as enable_model does not depend on the reason.
  ASSERT_TRUE(app->disable_model_with_llama_context_override(id, DisableReason::auto_daily_cap_exceeded, {}).ok());
  EXPECT_EQ(app->record_probation_attempt(id).value(), 0u);
  EXPECT_TRUE(app->enable_model(gguf().claude_alias).ok());
  EXPECT_FALSE(app->is_disabled(id));
}

// When a save fails, the caller gets the error in place of the count or flag, but the change stays
// in memory. Memory and file may therefore differ until a later save succeeds.
TEST_F(AppStateTest, FailedSavesComeBackInsteadOfTheResult) {
  load();
  ASSERT_TRUE(app->disable_model_with_llama_context_override("m", DisableReason::auto_failure_escalation, {}).ok());
  *h.failures = 3;
  auto attempt = app->record_probation_attempt("m");
  ASSERT_FALSE(attempt.ok());
  // The disable was write 1. The single save behind the probation attempt then uses up the three
  // refusals as writes 2, 3 and 4, and the error reported is that of the last try.
  EXPECT_EQ(attempt.error(), "disk refused write 4");
  // The attempt is counted in memory despite the failed save, so calling again after an error
  // would count a second attempt.
  EXPECT_EQ(app->disabled_entry("m")->probation_attempts, 1u);
  *h.failures = 3;
  // The refusals have to be set again first, since the previous save consumed all three; otherwise
  // this one would succeed.
  auto recovered = app->auto_recover_if_failure_escalated("m");
  ASSERT_FALSE(recovered.ok());
  // The model is enabled in memory even though the file could not be updated and still lists it as
  // disabled.
  EXPECT_FALSE(app->is_disabled("m"));
}

TEST_F(AppStateTest, PinsAndReasoningEffortAnswerForEveryNameOfAModel) {
  load();
  ASSERT_TRUE(app->pin_model(mlx().claude_alias).ok());
  EXPECT_TRUE(app->is_pinned(mlx().id));
  // One pin under the catalog id and no trace of the alias that was passed in. Unpinning through
  // the other alias then finds the same entry.
  EXPECT_EQ(on_disk().pinned_models, (std::set<std::string>{mlx().id}));
  ASSERT_TRUE(app->unpin_model(mlx().codex_alias).ok());
  EXPECT_FALSE(app->is_pinned(mlx().claude_alias));

  ASSERT_TRUE(app->set_reasoning_effort_override(gguf().claude_alias, "high").ok());
  EXPECT_EQ(app->reasoning_effort_override(gguf().id), std::optional<std::string>("high"));
  EXPECT_EQ(on_disk().reasoning_effort_overrides[gguf().id], "high");

  struct Bad {
    std::string level;
    std::string message;
  };
  const Bad bad[] = {
      {"High", R"(invalid reasoning effort level "High" — must be one of ["off", "low", "medium", "high"])"},
      {"max", R"(invalid reasoning effort level "max" — must be one of ["off", "low", "medium", "high"])"},
      {"", R"(invalid reasoning effort level "" — must be one of ["off", "low", "medium", "high"])"},
      {"a\"b\n", R"(invalid reasoning effort level "a\"b\n" — must be one of ["off", "low", "medium", "high"])"},
      {"\x01", R"(invalid reasoning effort level "\u{1}" — must be one of ["off", "low", "medium", "high"])"},
  };
  const int before = saves();
  for (const auto& b : bad) {
    auto set = app->set_reasoning_effort_override(gguf().id, b.level);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), b.message);
  }
  // A refused level is rejected before anything changes: no save happens and the earlier "high"
  // stays in force.
  EXPECT_EQ(saves(), before);
  EXPECT_EQ(app->reasoning_effort_override(gguf().id), std::optional<std::string>("high"));

  // Passing no level removes the override, here through an alias other than the one that set it.
  ASSERT_TRUE(app->set_reasoning_effort_override(gguf().codex_alias, std::nullopt).ok());
  EXPECT_EQ(app->reasoning_effort_override(gguf().id), std::nullopt);
  ASSERT_TRUE(app->set_reasoning_effort_override(gguf().id, std::nullopt).ok());  // saves with nothing to remove
  // Both removals saved, the second one without an entry to remove, hence two more writes than
  // before the refused levels.
  EXPECT_EQ(saves(), before + 2);
}

// These setters use the name exactly as given, in contrast to pins and disables. An alias and its
// catalog id are separate entries here, so callers must use the same name for writing and reading.
TEST_F(AppStateTest, ExactKeyedStateIgnoresAliases) {
  load();
  ASSERT_TRUE(app->set_mlx_preserve_thinking_in_history(mlx().claude_alias, false).ok());
  // The alias answers false while the id still gives the default, true. The file stores the
  // exceptions only: setting false adds the name to the hidden set.
  EXPECT_FALSE(app->mlx_preserve_thinking_in_history(mlx().claude_alias));
  EXPECT_TRUE(app->mlx_preserve_thinking_in_history(mlx().id));
  EXPECT_EQ(on_disk().mlx_thinking_history_hidden, (std::set<std::string>{mlx().claude_alias}));

  LlamaCalibrationRecord record;
  record.model_id = "g";
  record.prefill_fit = {0.001, 1.0};
  const LlamaCalibrationFailure failure{"g", 7, "oom", std::nullopt};
  // A failure does not remove a record; a new record removes the failure.
  ASSERT_TRUE(app->set_llama_calibration("g", record).ok());
  ASSERT_TRUE(app->set_llama_calibration_failure("g", failure).ok());
  EXPECT_EQ(app->get_llama_calibration("g"), std::optional(record));
  EXPECT_EQ(app->get_llama_calibration_failure("g"), std::optional(failure));
  // Stored a second time to show the clearing of the failure: the earlier failure was recorded
  // after the first record and would otherwise remain.
  ASSERT_TRUE(app->set_llama_calibration("g", record).ok());
  EXPECT_EQ(app->get_llama_calibration_failure("g"), std::nullopt);
  EXPECT_TRUE(on_disk().llama_calibration_failures.empty());
  EXPECT_EQ(app->get_llama_calibration(gguf().claude_alias), std::nullopt);

  MlxCalibrationRecord mlx_record;
  mlx_record.model_id = "m";
  mlx_record.kv_bytes_per_token = 131072;
  ASSERT_TRUE(app->set_mlx_calibration("m", mlx_record).ok());
  EXPECT_EQ(on_disk().mlx_calibration["m"], mlx_record);
}

// A float that is not finite would be written as null and make the whole file unreadable at the next start.
TEST_F(AppStateTest, CalibrationsWithNonFiniteValuesAreNeverStored) {
  load();
  const int before = saves();
  LlamaCalibrationRecord record;
  record.model_id = "g";
  // NaN in the first coefficient is enough to refuse the record. The message prints both, NaN as
  // null and the finite one as 1.0, so the reader sees which of them is bad.
  record.prefill_fit = {std::nan(""), 1.0};
  const auto refused = app->set_llama_calibration("g", record);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "This calibration cannot be stored: the fitted prefill curve is not a finite number "
            "(a = null, b = 1.0).");
  // The fit is made finite again so that the check gets past it and reaches the samples.
  record.prefill_fit = {0.5, 1.0};
  // The infinite value sits in the last field of the sample; the message identifies the sample by
  // its token count, 32, the second field.
  record.decode_samples.push_back({100, 32, 0.5, std::numeric_limits<double>::infinity()});
  EXPECT_EQ(app->set_llama_calibration("g", record).error(),
            "This calibration cannot be stored: the decode sample of 32 tokens holds a value that is not a finite "
            "number.");
  MlxCalibrationRecord mlx_record;
  mlx_record.decode_tok_s_mean = std::numeric_limits<double>::infinity();
  EXPECT_EQ(app->set_mlx_calibration("m", mlx_record).error(),
            "This calibration cannot be stored: the mean decode rate is not a finite number.");
  // The refusals come before any change, so memory holds neither record and no write was
  // attempted.
  EXPECT_EQ(app->get_llama_calibration("g"), std::nullopt);
  EXPECT_EQ(app->get_mlx_calibration("m"), std::nullopt);
  EXPECT_EQ(saves(), before);
}

TEST_F(AppStateTest, VisionChecksAndStatusFlags) {
  // The model starts with two flags, the plan restriction ahead of the catalog removal. That order
  // matters for the replacement checked below.
  load(R"({"cf_model_status_flags":{"m":[{"PlanRestricted":{"detail":"old","restricted_at_ms":1}},)"
       R"({"RemovedFromCatalog":{"detected_at_ms":2}}]}})");
  // Vision checks belong to the state kept under catalog ids: set by one alias, read by id and
  // cleared by the other alias.
  ASSERT_TRUE(app->set_vision_check_status(gguf().claude_alias, CredentialCheckResult{5, true, "sees"}).ok());
  EXPECT_EQ(app->vision_check_status(gguf().id), (CredentialCheckResult{5, true, "sees"}));
  ASSERT_TRUE(app->clear_vision_check_status(gguf().codex_alias).ok());
  EXPECT_EQ(app->vision_check_status(gguf().id), std::nullopt);

  ASSERT_TRUE(app->mark_model_status_flag("m", ModelStatusFlag::plan_restricted("new", 3)).ok());
  // A model has one flag per kind. Marking plan_restricted again removes the old one and appends
  // the new one at the end, so the list goes from (restricted at 1, removed at 2) to (removed at
  // 2, restricted at 3).
  EXPECT_EQ(on_disk().model_status_flags["m"],
            (std::vector<ModelStatusFlag>{ModelStatusFlag::removed_from_catalog(2),
                                          ModelStatusFlag::plan_restricted("new", 3)}));
  EXPECT_EQ(app->model_status_flag("m", ModelStatusFlagKind::plan_restricted),
            ModelStatusFlag::plan_restricted("new", 3));
  EXPECT_EQ(app->model_status_flag("m", ModelStatusFlagKind::wrong_task_type), std::nullopt);

  ASSERT_TRUE(app->clear_model_status_flag("m", ModelStatusFlagKind::removed_from_catalog).ok());
  ASSERT_TRUE(app->clear_model_status_flag("m", ModelStatusFlagKind::plan_restricted).ok());
  const int before = saves();
  // Clearing a flag of a model without flags still saves, but adds no entry for it: "other" does
  // not appear in the key list at the end.
  ASSERT_TRUE(app->clear_model_status_flag("other", ModelStatusFlagKind::plan_restricted).ok());
  EXPECT_EQ(saves(), before + 1);
  // Clearing the last flag leaves an empty list under the model's name instead of dropping the
  // name, so the model is still reported by per_model_state_keys.
  EXPECT_TRUE(on_disk().model_status_flags.contains("m"));
  EXPECT_TRUE(on_disk().model_status_flags["m"].empty());
  EXPECT_EQ(app->per_model_state_keys(), (std::vector<PerModelStateKey>{{"status-flag", "m"}}));
}

TEST_F(AppStateTest, PerModelStateKeysListFiveCollectionsInOrder) {
  load(
      R"({"vision_check_status":{"v":{"checked_at_ms":1,"ok":true}},"pinned_models":["p"],)"
      R"("reasoning_effort_overrides":{"r":"low"},"disabled_models":["d"],"llama_calibration":{"c":["c",1,2,[],0,{"a":1.0,"b":1.0},[],1.0]},)"
      R"("cf_model_status_flags":{"f":[]},"mlx_thinking_history_hidden":["t"]})");
  // The file also holds a calibration for "c" and a hidden-thinking entry for "t", and neither is
  // listed. The order follows the collections, not the names: "v" comes before "f". An empty flag
  // list is enough for "f" to count.
  EXPECT_EQ(
      app->per_model_state_keys(),
      (std::vector<PerModelStateKey>{
          {"disabled", "d"}, {"pinned", "p"}, {"reasoning-effort", "r"}, {"vision-check", "v"}, {"status-flag", "f"}}));
}

TEST_F(AppStateTest, RekeyMovesAliasEntriesOntoCatalogIds) {
  const std::string id = gguf().id;
  const std::string claude = gguf().claude_alias;
  const std::string codex = gguf().codex_alias;
  // The file has the collisions the re-key must settle: a disable under both an alias and the id,
  // and two reasoning levels under two aliases of one model. The vision check belongs to a model
  // unknown to the catalogs.
  load(R"({"disabled_models":{")" + claude + R"(":{"reason":"manual","disabled_at_ms":1},")" + id +
       R"(":{"reason":"auto_failure_escalation","disabled_at_ms":2}},)" + R"("reasoning_effort_overrides":{")" +
       claude + R"(":"low",")" + codex + R"(":"high"},)" + R"("pinned_models":[")" + mlx().claude_alias +
       R"("],"vision_check_status":{"unknown-model":{"checked_at_ms":1,"ok":false}}})");
  auto moved = app->migrate_per_model_state_to_catalog_ids();
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.value(), 4u);  // one disable, two levels, one pin
  const auto disk = on_disk();
  ASSERT_EQ(disk.disabled_models.size(), 1u);
  // Where the id already has an entry, that entry wins, so the automatic disable stays and the
  // alias's manual one is dropped. The dropped alias still counts as moved, which is how the total
  // reaches 4.
  EXPECT_EQ(disk.disabled_models.at(id).reason, DisableReason::auto_failure_escalation);
  // Both aliases fold into one entry. Which level survives, "low" or "high", is not pinned down
  // here; what counts is that one remains, under the id.
  ASSERT_EQ(disk.reasoning_effort_overrides.size(), 1u);
  EXPECT_TRUE(disk.reasoning_effort_overrides.contains(id));
  EXPECT_EQ(disk.pinned_models, (std::set<std::string>{mlx().id}));
  // Without a catalog id to move to, the entry keeps its name and is left out of the count.
  EXPECT_TRUE(disk.vision_check_status.contains("unknown-model"));

  const int before = saves();
  // A second run finds no aliases left, so it returns 0 and does not write. Running the re-key at
  // each start therefore costs no save once the state is in order.
  EXPECT_EQ(app->migrate_per_model_state_to_catalog_ids().value(), 0u);
  EXPECT_EQ(saves(), before);
}

TEST_F(AppStateTest, RekeyOfAPinAlreadyHeldCountsNothingAndSavesNothing) {
  const std::string file = R"({"pinned_models":[")" + mlx().claude_alias + R"(",")" + mlx().id +
                           R"("],"guard_defaults_version":1,)"
                           R"("llama_tuning_defaults_version":1})";
  load(file);
  EXPECT_EQ(app->migrate_per_model_state_to_catalog_ids().value(), 0u);
  EXPECT_EQ(saves(), 0);
  // Comparing the whole text also covers load(), whose writes saves() does not show because the
  // counter is reset after loading.
  EXPECT_EQ(read_file(path()), std::optional<std::string>(file));
  // The alias is gone from memory while the file still lists it; the next save for another reason
  // will write the shorter set.
  EXPECT_EQ(app->snapshot().pinned_models, (std::set<std::string>{mlx().id}));
}

TEST_F(AppStateTest, GatewayKeyIsMadeOnceAndRotated) {
  load(R"({"gateway_key":""})");
  const auto first = app->get_gateway_key();
  EXPECT_TRUE(first.save.ok());
  // 40 characters are the 8 of "zorvane-" plus the 32 hex digits of a UUID written without dashes.
  ASSERT_EQ(first.value.size(), 40u);
  EXPECT_TRUE(first.value.starts_with("zorvane-"));
  // The search starts at index 8 to skip the prefix, whose letters and dash are not hex digits.
  // Finding nothing means the rest is lower-case hex throughout.
  EXPECT_EQ(first.value.find_first_not_of("0123456789abcdef", 8), std::string::npos) << first.value;
  EXPECT_EQ(first.value[8 + 12], '4');  // a version-4 UUID
  EXPECT_EQ(on_disk().gateway_key, std::optional<std::string>(first.value));
  EXPECT_EQ(saves(), 1);
  // The second call returns the stored key and does not write; the count stays at 1.
  EXPECT_EQ(app->get_gateway_key().value, first.value);
  EXPECT_EQ(saves(), 1);

  const auto rotated = app->rotate_gateway_key();
  EXPECT_NE(rotated.value, first.value);
  EXPECT_EQ(app->get_gateway_key().value, rotated.value);
  EXPECT_EQ(on_disk().gateway_key, std::optional<std::string>(rotated.value));
}

TEST_F(AppStateTest, GatewayKeyHoldsInMemoryWhenTheDiskRefuses) {
  load();
  *h.failures = 1000;
  // With 1000 refusals the retries cannot succeed. The key is returned all the same, together with
  // the failed save, so the caller can use it and still report the problem.
  const auto key = app->get_gateway_key();
  EXPECT_FALSE(key.save.ok());
  EXPECT_EQ(key.value.size(), 40u);
  const int before = saves();
  const auto again = app->get_gateway_key();
  // The second call finds the key in memory, has nothing to save and reports success. That status
  // does not mean the key is on disk: the unchanged write count shows no new attempt was made.
  EXPECT_TRUE(again.save.ok());
  EXPECT_EQ(again.value, key.value);
  EXPECT_EQ(saves(), before);
}

TEST_F(AppStateTest, AKeyMadeWithoutSavingIsTheKeyUntilTheCallerSavesIt) {
  load();
  // The caller takes over the duty to save: is_new is true once, for the call that made the key,
  // and tells it that persist() is still due.
  const auto made = app->gateway_key_without_saving();
  EXPECT_TRUE(made.is_new);
  EXPECT_TRUE(made.value.starts_with("zorvane-"));
  const auto again = app->gateway_key_without_saving();
  EXPECT_FALSE(again.is_new);
  EXPECT_EQ(again.value, made.value);
  // get_gateway_key sees an existing key and does not save it either, so until persist() a restart
  // would lose the key.
  EXPECT_EQ(app->get_gateway_key().value, made.value);
  EXPECT_EQ(saves(), 0);
  EXPECT_FALSE(read_file(path()).has_value());
  ASSERT_TRUE(app->persist().ok());
  EXPECT_EQ(on_disk().gateway_key, std::optional<std::string>(made.value));
}

TEST_F(AppStateTest, FirstCallsAtTheSameMomentAgreeOnOneKeyAndOneSalt) {
  load();
  // Each thread writes to its own slot and the slots are read after both joins, so the test itself
  // needs no lock.
  WithSave<std::string> keys[2] = {{"", {}}, {"", {}}};
  WithSave<std::uint64_t> salts[2] = {{0, {}}, {0, {}}};
  std::thread a([&] {
    keys[0] = app->get_gateway_key();
    salts[0] = app->invariant_prefix_salt();
  });
  std::thread b([&] {
    keys[1] = app->get_gateway_key();
    salts[1] = app->invariant_prefix_salt();
  });
  a.join();
  b.join();
  EXPECT_EQ(keys[0].value, keys[1].value);
  EXPECT_EQ(salts[0].value, salts[1].value);
  EXPECT_EQ(on_disk().gateway_key, std::optional<std::string>(keys[0].value));
  EXPECT_EQ(on_disk().invariant_prefix_salt, std::optional<std::uint64_t>(salts[0].value));
  // One write for the key and one for the salt. The thread that comes second on either must take
  // the value already made and save nothing; a check and a creation done in separate steps could
  // give two values or extra writes.
  EXPECT_EQ(saves(), 2);
}

TEST_F(AppStateTest, SystemWideRecords) {
  load();
  const Vadud1State vadud1{"claude-x", Vadud1Engine::mlx, "x", true, std::nullopt};
  ASSERT_TRUE(app->set_vadud1_state(vadud1).ok());
  EXPECT_EQ(app->get_vadud1_state(), vadud1);
  EXPECT_EQ(on_disk().vadud1, vadud1);

  const PersistedUpdateResult update{true, "1.0.0", "1.2.0", std::nullopt, "https://u", 99};
  ASSERT_TRUE(app->set_last_update_result(update).ok());
  // The time of the last check is stored apart from the result: 98 here, while the result carries
  // its own 99.
  ASSERT_TRUE(app->set_last_update_check_at_ms(98).ok());
  EXPECT_EQ(app->get_last_update_result(), update);
  EXPECT_EQ(app->get_last_update_check_at_ms(), std::optional<std::uint64_t>(98));
  ASSERT_TRUE(app->set_last_update_result(std::nullopt).ok());
  EXPECT_EQ(on_disk().last_update_result, std::nullopt);

  const PersistedAdapterManifestFetchResult fetched{1234, true, {"a"}, {{"b", "unknown reason"}}, std::nullopt};
  ASSERT_TRUE(app->set_adapter_manifest_last_fetch_result(fetched).ok());
  // No setter is called for this time; storing the fetch result also sets it from the result's
  // first field, 1234.
  EXPECT_EQ(app->get_adapter_manifest_last_fetch_at_ms(), std::optional<std::uint64_t>(1234));
  EXPECT_EQ(app->get_adapter_manifest_last_fetch_result(), fetched);
  EXPECT_EQ(on_disk().adapter_manifest_last_fetch_at_ms, std::optional<std::uint64_t>(1234));
}

TEST_F(AppStateTest, SaltIsDrawnOnceAndSavedOnce) {
  load();
  const auto salt = app->invariant_prefix_salt();
  EXPECT_TRUE(salt.save.ok());
  EXPECT_EQ(on_disk().invariant_prefix_salt, std::optional<std::uint64_t>(salt.value));
  // The salt must not change between calls or restarts, so the second call returns the first value
  // without another write.
  EXPECT_EQ(app->invariant_prefix_salt().value, salt.value);
  EXPECT_EQ(saves(), 1);
}

// 30 days of 86,400,000 ms each, the age up to which a recurring prefix is still listed.
constexpr std::uint64_t THIRTY_DAYS_MS = 2'592'000'000;

TEST_F(AppStateTest, RecurringPrefixesAreKeyedAgedAndCapped) {
  load();
  ASSERT_TRUE(app->note_invariant_prefix_recurring("mlx", "m", 1).ok());
  h.clock->advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(app->note_invariant_prefix_recurring("mlx", "m", 1).ok());
  auto disk = on_disk();
  ASSERT_EQ(disk.invariant_prefix_recurring.size(), 1u);
  // The key joins engine, model and the fingerprint as 16 hex digits padded with zeros, so noting
  // the same prefix twice refreshes one entry. The time is that of the second call. The final 2 is
  // the key scheme, not a count of the two calls.
  EXPECT_EQ(disk.invariant_prefix_recurring["mlx:m:0000000000000001"],
            (PersistedInvariantPrefixEntry{"mlx", "m", "0000000000000001", now(), 2}));
  EXPECT_EQ(app->recurring_invariant_prefixes(), (std::vector<RecurringPrefix>{{"mlx", "m", 1}}));

  // Fingerprints 2 to 21 add 20 entries to the one already there, 21 in total against a cap of 20.
  // Advancing the clock each round gives them distinct ages, with the "mlx" entry the oldest, so
  // it is the one dropped. The cap thus spans engines and models together.
  for (std::uint64_t fp = 2; fp <= 21; ++fp) {
    h.clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(app->note_invariant_prefix_recurring("llama_cpp", "g", fp).ok());
  }
  disk = on_disk();
  EXPECT_EQ(disk.invariant_prefix_recurring.size(), 20u);
  EXPECT_FALSE(disk.invariant_prefix_recurring.contains("mlx:m:0000000000000001"));
  // Hex 15 is 21, the fingerprint noted last.
  EXPECT_TRUE(disk.invariant_prefix_recurring.contains("llama_cpp:g:0000000000000015"));
}

TEST_F(AppStateTest, RecurringPrefixReaderSkipsStaleOldSchemeAndUnreadableEntries) {
  // The harness clock starts at this value, so ages computed from it are exact to the millisecond.
  const std::uint64_t now_ms = Harness::NOW_MS;
  auto entry = [](const std::string& hex, std::uint64_t seen, int scheme) {
    return R"({"engine":"mlx","model_id":"m","fingerprint_hex":")" + hex + R"(","last_seen_unix_ms":)" +
           std::to_string(seen) + R"(,"key_scheme":)" + std::to_string(scheme) + "}";
  };
  // An entry exactly 30 days old is kept and one a millisecond older is skipped. Scheme 1 is
  // skipped whatever its age. Of the odd fingerprints, "+d" reads as 0xd, "00g1" has a letter that
  // is not hex, and a 1 followed by 16 zeros is 2 to the power 64, one more than 64 bits can hold.
  load(R"({"invariant_prefix_recurring":{)"
       R"("edge":)" +
       entry("000000000000000A", now_ms - THIRTY_DAYS_MS, 2) + "," + R"("stale":)" +
       entry("b", now_ms - THIRTY_DAYS_MS - 1, 2) + "," + R"("old":)" + entry("c", now_ms, 1) + "," + R"("plus":)" +
       entry("+d", now_ms, 2) + "," + R"("bad":)" + entry("00g1", now_ms, 2) + "," + R"("huge":)" +
       entry("10000000000000000", now_ms, 2) + "}}");
  auto listed = app->recurring_invariant_prefixes();
  // Sorted so that the comparison does not depend on the order in which the reader lists entries.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.fingerprint < b.fingerprint; });
  EXPECT_EQ(listed, (std::vector<RecurringPrefix>{{"mlx", "m", 0xa}, {"mlx", "m", 0xd}}));

  // Reading skipped entries without deleting them; noting a new prefix is what prunes, and it goes
  // by age. The stale entry leaves the file, while the unreadable and old-scheme ones, both
  // recent, stay.
  ASSERT_TRUE(app->note_invariant_prefix_recurring("mlx", "m", 0xe).ok());
  const auto disk = on_disk();
  EXPECT_TRUE(disk.invariant_prefix_recurring.contains("edge"));
  EXPECT_FALSE(disk.invariant_prefix_recurring.contains("stale"));
  EXPECT_TRUE(disk.invariant_prefix_recurring.contains("bad"));
  EXPECT_TRUE(disk.invariant_prefix_recurring.contains("old"));
}

TEST_F(AppStateTest, GuardSettingsUpdatesAreAllOrNothing) {
  load();
  // An empty patch is valid and still writes the file once.
  auto empty = app->set_guard_settings(settings::GuardSettingsPatch{});
  ASSERT_TRUE(empty.accepted());
  EXPECT_TRUE(empty.save.ok());
  EXPECT_EQ(saves(), 1);

  settings::GuardSettingsPatch patch;
  // Three of these five values are out of range, and the queue wait and mlx_speculative are not.
  // One bad field must hold back the good ones too, while the messages name each bad field so the
  // caller can correct them in one go.
  patch.inference_chat_overall_secs = 0;
  patch.autoload_wait_secs = 5;
  patch.idle_unload_secs = 100;
  patch.admission_queue_wait_secs = 40;
  patch.mlx_speculative = false;
  auto refused = app->set_guard_settings(patch);
  ASSERT_FALSE(refused.accepted());
  EXPECT_EQ(refused.messages.size(), 3u);
  EXPECT_TRUE(refused.messages[0].starts_with("inference_chat_overall_secs"));
  EXPECT_TRUE(refused.messages[1].starts_with("autoload_wait_secs"));
  EXPECT_TRUE(refused.messages[2].starts_with("idle_unload_secs"));
  // Equal to the defaults, so the valid queue wait of 40 was not applied.
  EXPECT_EQ(app->get_guard_settings(), settings::GuardSettings{});
  EXPECT_EQ(saves(), 1);

  settings::GuardSettingsPatch good;
  good.mlx_max_concurrent_per_model = 4;
  // Zero is accepted here although 100 was refused above, so this setting's valid range is not
  // simply a minimum.
  good.idle_unload_secs = 0;
  auto accepted = app->set_guard_settings(good);
  ASSERT_TRUE(accepted.accepted());
  EXPECT_EQ(accepted.value->mlx_max_concurrent_per_model, std::optional<std::uint32_t>(4));
  EXPECT_EQ(on_disk().guard_settings, *accepted.value);

  const auto reset = app->reset_guard_settings();
  EXPECT_EQ(reset.value, settings::GuardSettings{});
  EXPECT_EQ(on_disk().guard_settings.mlx_max_concurrent_per_model, std::nullopt);
}

TEST_F(AppStateTest, TuningOverridesReplaceAndClear) {
  load();
  ASSERT_TRUE(app->set_llama_tuning(settings::LlamaTuningPatch{}).accepted());
  EXPECT_EQ(saves(), 1);

  settings::LlamaTuningPatch threads;
  threads.llama_threads = 8;
  settings::LlamaTuningPatch mlock;
  mlock.llama_mlock = false;
  // The second argument is the base the patch is checked and merged with; the value returned is
  // the merged tuning, while the patch alone is stored.
  ASSERT_TRUE(app->set_llama_tuning_override("g", app->get_llama_tuning(), threads).accepted());
  auto merged = app->set_llama_tuning_override("g", app->get_llama_tuning(), mlock);
  ASSERT_TRUE(merged.accepted());
  EXPECT_FALSE(merged.value->llama_mlock);
  // The second override replaces the first as a whole. The 8 threads are gone and the base value 0
  // shows through; a caller who wants to keep them must send both fields together.
  EXPECT_EQ(merged.value->llama_threads, 0u);
  EXPECT_EQ(on_disk().llama_tuning_overrides["g"], mlock);

  settings::LlamaTuningPatch bad;
  bad.llama_flash_attn = "yes";
  EXPECT_FALSE(app->set_llama_tuning_override("g", app->get_llama_tuning(), bad).accepted());
  EXPECT_FALSE(app->set_llama_tuning(bad).accepted());
  // The bad value was refused for the model and for the global tuning, and the override in place
  // survived.
  EXPECT_EQ(app->get_llama_tuning_override("g"), std::optional<settings::LlamaTuningPatch>(mlock));

  const int before = saves();
  // The value tells whether there was an override to clear, and without one nothing is saved,
  // unlike clearing a reasoning level.
  EXPECT_FALSE(app->clear_llama_tuning_override("none").value);
  EXPECT_EQ(saves(), before);
  EXPECT_TRUE(app->clear_llama_tuning_override("g").value);
  EXPECT_EQ(saves(), before + 1);

  const int before_mlx = saves();
  ASSERT_TRUE(app->set_mlx_tuning(settings::MlxTuningPatch{}).accepted());
  EXPECT_EQ(saves(), before_mlx + 1);

  settings::MlxTuningPatch bits;
  bits.mlx_dflash_draft_bits = 8;
  settings::MlxTuningPatch block;
  block.mlx_dflash_block_tokens = 8;
  ASSERT_TRUE(app->set_mlx_tuning_override("m", app->get_mlx_tuning(), bits).accepted());
  ASSERT_TRUE(app->set_mlx_tuning_override("m", app->get_mlx_tuning(), block).accepted());
  // MLX overrides follow the same rule: the patch with the block tokens replaces the one with the
  // draft bits.
  EXPECT_EQ(app->get_mlx_tuning_override("m"), std::optional<settings::MlxTuningPatch>(block));
  settings::MlxTuningPatch global;
  global.mlx_dflash_draft_bits = 8;
  ASSERT_TRUE(app->set_mlx_tuning(global).accepted());
  EXPECT_EQ(app->get_mlx_tuning().mlx_dflash_draft_bits, 8u);
  // Resetting the global tuning leaves the per-model override alone, in memory and in the file.
  EXPECT_EQ(app->reset_mlx_tuning().value, settings::MlxTuning{});
  EXPECT_EQ(app->get_mlx_tuning_override("m"), std::optional<settings::MlxTuningPatch>(block));
  EXPECT_EQ(on_disk().mlx_tuning_overrides["m"], block);
  EXPECT_EQ(app->reset_llama_tuning().value, settings::LlamaTuning{});
}

// Two threads change separate parts of the state, but each save writes one file that holds both.
// If a save carrying an older state could land last, the file would miss a pin or show an earlier
// wait.
TEST(AppStateSaves, TwoThreadsChangingDifferentSettingsBothLandInTheFile) {
  TempDir dir;
  const auto path = dir.path / "zorvane-state.json";
  Harness h;
  auto app = AppState::load(path, h.options());
  constexpr int rounds = 25;
  std::thread guard_thread([&] {
    for (int i = 0; i < rounds; ++i) {
      settings::GuardSettingsPatch patch;
      patch.admission_queue_wait_secs = 100 + static_cast<std::uint64_t>(i);
      EXPECT_TRUE(app->set_guard_settings(patch).save.ok());
    }
  });
  std::thread pin_thread([&] {
    for (int i = 0; i < rounds; ++i) EXPECT_TRUE(app->pin_model("model-" + std::to_string(i)).ok());
  });
  guard_thread.join();
  pin_thread.join();
  auto doc = read_state_document(*read_file(path), 0);
  ASSERT_TRUE(doc.ok());
  // The last round uses i = 24, so the wait must end at 124.
  EXPECT_EQ(doc->guard_settings.admission_queue_wait_secs, 100u + rounds - 1);
  EXPECT_EQ(doc->pinned_models.size(), static_cast<std::size_t>(rounds));
}

// Text that is not UTF-8 must never reach the file: the next start could not read it back.
TEST_F(AppStateTest, TextThatIsNotUtf8NeverReachesTheFile) {
  load();
  // Five ways to break UTF-8: a byte that never occurs in it, an overlong encoding of zero, a
  // surrogate (U+D800), a three-byte sequence cut after two bytes, and U+110000, just past the
  // last code point.
  const std::string refused[] = {"\xff", "bad\xc0\x80", "\xed\xa0\x80", "cut\xe2\x82", "\xf4\x90\x80\x80"};
  for (const auto& key : refused) {
    auto pinned = app->pin_model(key);
    ASSERT_FALSE(pinned.ok());
    EXPECT_EQ(pinned.error(), "A model name that is not valid UTF-8 text cannot be stored.");
  }
  EXPECT_EQ(saves(), 0);
  // The name is checked before the set is touched; a bad name left in memory would spoil the next
  // save.
  EXPECT_TRUE(app->snapshot().pinned_models.empty());
  // Valid sequences of two, three and four bytes must pass, so the check is not limited to ASCII.
  for (const std::string key : {"m\xc3\xbc", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(app->pin_model(key).ok()) << key;
  }
  // Taken after the valid pins, as the baseline that the refused records below must leave
  // unchanged.
  const auto good = read_file(path());

  // Bad text inside a record is refused by its accessor, so it never blocks later saves.
  const std::vector<std::function<Status()>> bad_records = {
      [&] {
        return app->set_vadud1_state(Vadud1State{"\xff", std::nullopt, std::nullopt, false, std::nullopt});
      },
      [&] {
        return app->set_vision_check_status("m", CredentialCheckResult{1, false, "\xff"});
      },
      [&] { return app->mark_model_status_flag("m", ModelStatusFlag::wrong_task_type("\xc0", 1)); },
      [&] {
        return app->set_llama_calibration_failure("m", LlamaCalibrationFailure{"m", 1, "\xff", std::nullopt});
      },
      [&] {
        return app->set_last_update_result(PersistedUpdateResult{true, "1", std::nullopt, "\xff", std::nullopt, 1});
      },
      [&] {
        // The bad byte sits in a reason inside a list, so the check has to reach nested text as
        // well.
        return app->set_adapter_manifest_last_fetch_result(
            PersistedAdapterManifestFetchResult{1, true, {}, {{"e", "\xff"}}, std::nullopt});
      },
  };
  for (const auto& set : bad_records) {
    auto saved = set();
    ASSERT_FALSE(saved.ok());
    // Text inside a record gets this general message, whereas a bad key gets the one about model
    // names.
    EXPECT_EQ(saved.error(), "Text that is not valid UTF-8 cannot be stored.");
  }
  EXPECT_EQ(read_file(path()), good);
  EXPECT_EQ(app->get_vadud1_state(), Vadud1State{});
  // A valid change still saves afterwards, so none of the refused text stayed behind in memory.
  EXPECT_TRUE(app->pin_model("later").ok());
}

}  // namespace
}  // namespace zv
