// The state document: its strict reading rules, its records and its written form.
#include "state/state_document.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace zv::state;

namespace zv {
namespace {

constexpr std::uint64_t NOW = 1'700'000'000'123;

PersistedState read_ok(const std::string& text) {
  auto read = read_state_document(text, NOW);
  EXPECT_TRUE(read.ok()) << text << " -> " << (read.ok() ? "" : read.error());
  return read.ok() ? read.value() : PersistedState{};
}

std::string write_ok(const PersistedState& state) {
  auto written = write_state_document(state);
  EXPECT_TRUE(written.ok());
  return written.ok() ? written.value() : std::string();
}

TEST(StateDocument, FreshDocumentListsEveryMemberInOrderWithNullsAndEmpties) {
  const std::string text = write_ok(PersistedState{});
  const std::string expected_head =
      "{\n"
      "  \"disabled_models\": {},\n"
      "  \"pinned_models\": [],\n"
      "  \"vadud1\": {\n"
      "    \"active_claude_alias\": null,\n"
      "    \"active_engine\": null,\n"
      "    \"owned_local_model_id\": null,\n"
      "    \"auto_pinned\": false,\n"
      "    \"last_switch_error\": null\n"
      "  },\n"
      "  \"reasoning_effort_overrides\": {},\n"
      "  \"mlx_thinking_history_hidden\": [],\n"
      "  \"mlx_calibration\": {},\n"
      "  \"llama_calibration\": {},\n"
      "  \"llama_calibration_failures\": {},\n"
      "  \"gateway_key\": null,\n"
      "  \"cf_model_status_flags\": {},\n"
      "  \"vision_check_status\": {},\n"
      "  \"guard_settings\": {\n"
      "    \"inference_chat_overall_secs\": 600,\n";
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head);
  const char* keys[] = {"disabled_models",
                        "pinned_models",
                        "vadud1",
                        "reasoning_effort_overrides",
                        "mlx_thinking_history_hidden",
                        "mlx_calibration",
                        "llama_calibration",
                        "llama_calibration_failures",
                        "gateway_key",
                        "cf_model_status_flags",
                        "vision_check_status",
                        "guard_settings",
                        "llama_tuning",
                        "mlx_tuning",
                        "llama_tuning_overrides",
                        "mlx_tuning_overrides",
                        "last_update_check_at_ms",
                        "last_update_result",
                        "adapter_manifest_last_fetch_at_ms",
                        "adapter_manifest_last_fetch_result",
                        "invariant_prefix_recurring",
                        "invariant_prefix_salt",
                        "guard_defaults_version",
                        "llama_tuning_defaults_version"};
  std::size_t last = 0;
  for (const char* key : keys) {
    const auto at = text.find("\n  \"" + std::string(key) + "\": ");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_NE(text.find("\n  \"last_update_result\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"invariant_prefix_salt\": null,\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  \"llama_tuning_defaults_version\": 0\n}"));
}

TEST(StateDocument, EmptyObjectReadsAsTheFreshDocument) {
  EXPECT_EQ(write_ok(read_ok("{}")), write_ok(PersistedState{}));
}

PersistedState full_document() {
  PersistedState s;
  s.disabled_models["a"] = DisabledEntry{DisableReason::auto_failure_escalation, 5, 2, 7, 32768};
  s.disabled_models["b"] = DisabledEntry{DisableReason::auto_daily_cap_exceeded, 6, 0, std::nullopt, std::nullopt};
  s.pinned_models = {"p1", "p2"};
  s.vadud1 = Vadud1State{"claude-x", Vadud1Engine::llama_cpp, "x", true, "it broke"};
  s.reasoning_effort_overrides["a"] = "high";
  s.mlx_thinking_history_hidden = {"m"};
  s.mlx_calibration["m"] = MlxCalibrationRecord{"m",
                                                3,
                                                131072,
                                                {{1000, 0, 1.0, 1000.0}},
                                                6,
                                                {1.5, 0.5},
                                                {},
                                                40.0,
                                                settings::CalibrationProvenance{"0.6.17", "Apple M3", std::nullopt},
                                                std::nullopt};
  s.llama_calibration["g"] = LlamaCalibrationRecord{"g",
                                                    4,
                                                    8192,
                                                    {},
                                                    0,
                                                    {0.001, 1.0},
                                                    {{8192, 64, 2.0, 32.0}},
                                                    32.0,
                                                    std::nullopt,
                                                    models::Architecture::moe(3, 30, 128, 8)};
  s.llama_calibration_failures["g"] = LlamaCalibrationFailure{"g", 5, "oom", 65536};
  s.gateway_key = "zorvane-0123";
  s.model_status_flags["a"] = {ModelStatusFlag::plan_restricted("plan", 1), ModelStatusFlag::removed_from_catalog(2),
                               ModelStatusFlag::wrong_task_type("task", 3)};
  s.vision_check_status["v"] = CredentialCheckResult{9, true, "sees"};
  s.guard_settings.idle_unload_secs = 0;
  s.llama_tuning.llama_threads = 8;
  s.mlx_tuning.mlx_dflash_draft_bits = 8;
  s.llama_tuning_overrides["g"].llama_mlock = false;
  s.mlx_tuning_overrides["m"].mlx_kv_group_size = 64;
  s.last_update_check_at_ms = 11;
  s.last_update_result = PersistedUpdateResult{true, "1.0.0", "1.1.0", "notes", "https://u", 11};
  s.adapter_manifest_last_fetch_at_ms = 12;
  s.adapter_manifest_last_fetch_result =
      PersistedAdapterManifestFetchResult{12, true, {"e1"}, {{"e2", "unknown reason"}}, std::nullopt};
  s.invariant_prefix_recurring["mlx:m:00000000000000ff"] =
      PersistedInvariantPrefixEntry{"mlx", "m", "00000000000000ff", 13, 2};
  s.invariant_prefix_salt = UINT64_MAX;
  s.guard_defaults_version = 1;
  s.llama_tuning_defaults_version = 1;
  return s;
}

TEST(StateDocument, EveryMemberSurvivesAWriteAndARead) {
  const PersistedState original = full_document();
  const std::string text = write_ok(original);
  const PersistedState back = read_ok(text);
  EXPECT_EQ(write_ok(back), text);
  EXPECT_EQ(back.disabled_models, original.disabled_models);
  EXPECT_EQ(back.vadud1, original.vadud1);
  EXPECT_EQ(back.model_status_flags, original.model_status_flags);
  EXPECT_EQ(back.invariant_prefix_salt, std::optional<std::uint64_t>(UINT64_MAX));
  EXPECT_EQ(back.llama_tuning_overrides, original.llama_tuning_overrides);
  EXPECT_EQ(back.mlx_tuning_overrides, original.mlx_tuning_overrides);
  EXPECT_EQ(back.adapter_manifest_last_fetch_result, original.adapter_manifest_last_fetch_result);
  EXPECT_EQ(back.mlx_calibration, original.mlx_calibration);
  EXPECT_EQ(back.llama_calibration, original.llama_calibration);
  EXPECT_EQ(back.llama_calibration_failures, original.llama_calibration_failures);
  EXPECT_NE(text.find("\"invariant_prefix_salt\": 18446744073709551615,"), std::string::npos);
}

TEST(StateDocument, LenientReadingRules) {
  // Older names and forms, skipped keys and defaults of absent members.
  auto killed = read_ok(R"({"killed_models":{"m":{"reason":"manual","disabled_at_ms":4}}})");
  ASSERT_TRUE(killed.disabled_models.contains("m"));
  EXPECT_NE(write_ok(killed).find("\"disabled_models\": {\n    \"m\""), std::string::npos);
  EXPECT_EQ(write_ok(killed).find("killed_models"), std::string::npos);

  auto list = read_ok(R"({"disabled_models":["a","a","b"]})");
  ASSERT_EQ(list.disabled_models.size(), 2u);
  EXPECT_EQ(list.disabled_models["a"], (DisabledEntry{DisableReason::manual, NOW, 0, std::nullopt, std::nullopt}));

  auto unknown = read_ok(R"({"cloudflare_accounts":[1,{"x":2}],"gateway_key":"k"})");
  EXPECT_EQ(unknown.gateway_key, std::optional<std::string>("k"));
  EXPECT_EQ(write_ok(unknown).find("cloudflare_accounts"), std::string::npos);
  // However deep a member the reader skips is nested (a later version's, a hand edit), it is only skipped.
  const std::string deep =
      R"({"from_a_later_version":)" + std::string(300, '[') + std::string(300, ']') + R"(,"gateway_key":"k"})";
  EXPECT_EQ(read_ok(deep).gateway_key, std::optional<std::string>("k"));

  EXPECT_EQ(read_ok(R"({"gateway_key":null})").gateway_key, std::nullopt);
  EXPECT_EQ(read_ok(R"({"disabled_models":{"m":{"reason":"manual","disabled_at_ms":1}}})")
                .disabled_models["m"]
                .probation_attempts,
            0u);
  EXPECT_EQ(read_ok(R"({"vadud1":{"auto_pinned":true}})").vadud1.active_engine, std::nullopt);
  EXPECT_EQ(read_ok(R"({"last_update_result":{"available":false,"current_version":"1","checked_at_ms":2}})")
                .last_update_result->notes,
            std::nullopt);
  auto old_prefix = read_ok(
      R"({"invariant_prefix_recurring":{"k":{"engine":"mlx","model_id":"m","fingerprint_hex":"01","last_seen_unix_ms":1}}})");
  EXPECT_EQ(old_prefix.invariant_prefix_recurring["k"].key_scheme, 1);
  EXPECT_EQ(read_ok(R"({"pinned_models":["a","a"]})").pinned_models.size(), 1u);
  EXPECT_EQ(read_ok("{}").guard_defaults_version, 0u);
  // A map keeps the later of two equal keys.
  EXPECT_EQ(read_ok(R"({"reasoning_effort_overrides":{"m":"low","m":"high"}})").reasoning_effort_overrides["m"],
            "high");
}

TEST(StateDocument, AnyBrokenRuleMakesTheWholeDocumentUnreadable) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {"", "line 1"},
      {"{} x", ""},
      {"[]", "expected struct PersistedState"},
      {R"({"disabled_models":{},"disabled_models":{}})", "duplicate field `disabled_models`"},
      {R"({"disabled_models":{},"killed_models":{}})", "duplicate field `disabled_models`"},
      {R"({"pinned_models":null})", "invalid type: null"},
      {R"({"guard_settings":null})", "invalid type: null"},
      {R"({"disabled_models":5})", "expected a map"},
      {R"({"disabled_models":null})", "expected a map"},
      {R"({"disabled_models":["a",1]})", "invalid type: integer"},
      {R"({"disabled_models":{"m":{"reason":"manual"}}})", "missing field `disabled_at_ms`"},
      {R"({"disabled_models":{"m":{"disabled_at_ms":1}}})", "missing field `reason`"},
      {R"({"disabled_models":{"m":{"reason":"bored","disabled_at_ms":1}}})",
       "unknown variant `bored`, expected one of `manual`, `auto_failure_escalation`, `auto_daily_cap_exceeded`"},
      {R"({"killed_models":{},"killed_models":{}})", "duplicate field `disabled_models`"},
      {R"({"disabled_models":{"m":{"reason":"manual","reason":"manual","disabled_at_ms":1}}})",
       "duplicate field `reason`"},
      {R"({"cf_model_status_flags":{"m":["RemovedFromCatalog"]}})",
       "struct variant ModelStatusFlag::RemovedFromCatalog"},
      {R"({"cf_model_status_flags":{"m":[{"Banned":{}}]}})", "unknown variant `Banned`"},
      {R"({"cf_model_status_flags":{"m":[{"PlanRestricted":{"detail":"d"}}]}})", "missing field `restricted_at_ms`"},
      {R"({"vision_check_status":{"m":{"checked_at_ms":1}}})", "missing field `ok`"},
      {R"({"vadud1":{"active_engine":"mlx"}})", "missing field `auto_pinned`"},
      {R"({"vadud1":{"auto_pinned":false,"active_engine":"MLX"}})",
       "unknown variant `MLX`, expected `mlx` or `llama_cpp`"},
      {R"({"last_update_result":{"available":true,"current_version":"1"}})", "missing field `checked_at_ms`"},
      {R"({"adapter_manifest_last_fetch_result":{"checked_at_ms":1,"reached_endpoint":true,"applied_ids":[],"rejected":[["a","b","c"]]}})",
       "invalid length 3"},
      {R"({"invariant_prefix_salt":-1})", "invalid value"},
      {R"({"invariant_prefix_salt":1.5})", "invalid type"},
      {R"({"guard_defaults_version":4294967296})", "invalid value"},
      {R"({"llama_calibration":{"m":5}})", "struct LlamaCalibrationRecord"},
      {R"({"invariant_prefix_recurring":{"k":{"engine":"mlx","model_id":"m","fingerprint_hex":"1","last_seen_unix_ms":1,"key_scheme":256}}})",
       "invalid value"},
  };
  for (const auto& c : cases) {
    auto read = read_state_document(c.text, NOW);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.text << " -> " << read.error();
  }
}

TEST(StateDocument, ReadErrorsSayWhereReadingStopped) {
  // At the closing bracket of the innermost object or array that was being read, at the end of a top-level
  // member's value, or at the key of a member given twice.
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{\n  \"disabled_models\": {\n    \"m\": {\n      \"reason\": \"manual\"\n    }\n  }\n}",
       "missing field `disabled_at_ms` at line 5 column 5"},
      {R"({"vadud1":{"auto_pinned":false,"active_engine":"MLX"}})",
       "unknown variant `MLX`, expected `mlx` or `llama_cpp` at line 1 column 53"},
      {"{\n  \"cf_model_status_flags\": {\n    \"m\": [\n      \"RemovedFromCatalog\"\n    ]\n  }\n}",
       "invalid type: unit variant, expected struct variant ModelStatusFlag::RemovedFromCatalog at line 5 column 5"},
      {R"({"cf_model_status_flags":{"m":[{"PlanRestricted":{"detail":"d"}}]}})",
       "missing field `restricted_at_ms` at line 1 column 63"},
      {"{\n  \"guard_settings\": {\n    \"idle_unload_secs\": -1\n  }\n}",
       "invalid value: integer `-1`, expected u64 at line 4 column 3"},
      {R"({"disabled_models":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 26"},
      {R"({"gateway_key":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"pinned_models":null})", "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"invariant_prefix_salt":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {"{\n  \"guard_defaults_version\": 1.5\n}",
       "invalid type: floating point `1.5`, expected u32 at line 2 column 31"},
      {R"({"disabled_models":{},"pinned_models":[],"disabled_models":{}})",
       "duplicate field `disabled_models` at line 1 column 58"},
      {R"({"killed_models":{},"disabled_models":{}})", "duplicate field `disabled_models` at line 1 column 37"},
      {R"({"pinned_models":[],"pinned_models":[]})", "duplicate field `pinned_models` at line 1 column 35"},
  };
  for (const auto& c : cases) {
    auto read = read_state_document(c.text, NOW);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace zv
