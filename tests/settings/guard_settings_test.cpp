/*
 * Checks how guard settings are validated, stored as JSON and changed by patches. Stored JSON
 * becomes a GuardSettings record, with unknown keys skipped and older names accepted, and its
 * values are not checked on the way in. Patch JSON becomes a GuardSettingsPatch, which refuses
 * unknown keys and whose unset members mean no change. Merging a patch into a base record gives
 * either a complete new record or an ordered list of messages, caused by the patch itself or by
 * the record it would produce. The tables compare those outcomes with the message texts and JSON
 * literals held here.
 */
#include "settings/guard_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "settings/settings_test_support.hpp"

using namespace zv::settings;

namespace zv {
namespace {

using settings_test::patch_of;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Messages = std::vector<std::string>;

// The message texts, written out independently of the code under test.
std::string at_least_secs(const std::string& key) {
  // Used for durations whose lower bound is 1. autoload_wait_secs and idle_unload_secs have lower
  // bounds of their own, so they need the separate texts further down.
  return key + " must be at least 1s (0 would effectively disable the guard it configures)";
}
// The limit is 24 * 3600 = 86400 seconds and is inclusive: 86400 passes and 86401 gives this text.
// Messages are compared as whole strings, so the dash must match byte for byte too.
std::string at_most_secs(const std::string& key) {
  return key + " must be at most 86400s (24h) — that's already far beyond any real request duration";
}
// The accepted range starts at 20, so 19 yields this text. A change of that floor has to be
// carried into this string and into the 19 and 20 cases of both the validate table and the merge
// table.
const std::string kAutoloadTooShort =
    "autoload_wait_secs must be at least 20s — a real large catalog entry's measured llama.cpp cold-start ceiling is "
    "8.1-9.1s; anything close to that guarantees every auto-load attempt times out and spawns-then-kills a real "
    "process for nothing";
// The limit equals the one in at_most_secs, but the ending speaks of a cold start instead of a
// request, so the shared helper cannot produce it.
const std::string kAutoloadTooLong =
    "autoload_wait_secs must be at most 86400s (24h) — that's already far beyond any real cold-start duration";
// The range 1 to 100 is shared by the failure threshold, the probation attempts and the two
// dispatch rate limits; the key in front is what tells their messages apart.
std::string breaker_zero(const std::string& key) {
  return key + " must be at least 1 (0 would trip the breaker before a single real call could ever complete)";
}
std::string breaker_high(const std::string& key) {
  return key + " must be at most 100 — beyond that the breaker would never meaningfully trip at all";
}
// Applies to a number that is set. The default is unset, written as null, and passes validation,
// whereas an explicit 0 is refused with this text.
const std::string kConcurrencyZero =
    "mlx_max_concurrent_per_model must be at least 1 (0 would mean no MLX call could ever be admitted)";
const std::string kConcurrencyHigh =
    "mlx_max_concurrent_per_model must be at most 16 — beyond that a single model's concurrent dispatches could "
    "exhaust real local hardware resources";
// Sustained dispatch limits run from 1 to 600: 0 gives this text and 601 the one from
// sustained_high.
std::string sustained_zero(const std::string& key) {
  return key +
         " must be at least 1 (0 would refuse this model's calls almost immediately, indistinguishable from "
         "disabling it)";
}
std::string sustained_high(const std::string& key) {
  return key +
         " must be at most 600 — beyond that this sustained check stops meaning anything independent of the "
         "burst-rate cap above it";
}
// Token limits run from 1000 to 100000000 inclusive: 999 gives this text, and 100000001 the one
// from tokens_high.
std::string tokens_low(const std::string& key) {
  return key +
         " must be at least 1000 (a cap this low would trip on the dispatch right after the smallest real exchange, "
         "indistinguishable from disabling this model outright)";
}
std::string tokens_high(const std::string& key) {
  return key + " must be at most 100000000 — beyond that this stops being a real, deliberate volume ceiling";
}
// Accepted values form two separate ranges, 0 alone and 300 to 86400. So 299 fails while the
// smaller 0 passes, and a plain minimum check would refuse the switched-off state.
const std::string kIdleTooShort =
    "idle_unload_secs must be 0 (disabled) or at least 300s — anything shorter risks thrashing a model that's "
    "genuinely still in use between requests";
const std::string kIdleTooLong =
    "idle_unload_secs must be at most 86400s (24h) — beyond that, this isn't really an idle-unload policy anymore";

// Pins names, order and default values at once, so adding, renaming or reordering a member must be
// mirrored here. The unset concurrency limit is written as null instead of being left out, and
// autoload_enabled is written although a read ignores its stored value.
const std::string kDefaultsJson =
    R"({"inference_chat_overall_secs":600,"inference_chat_stall_secs":180,"stream_content_stall_secs":600,)"
    R"("admission_queue_wait_secs":30,"local_prime_yields_to_real_requests":false,"mlx_speculative":true,)"
    R"("local_prime_on_model_load":false,"autoload_wait_secs":180,"autoload_enabled":false,)"
    R"("vadud1_auto_load_enabled":true,"vadud1_auto_unload_enabled":true,"control_plane_overall_secs":20,)"
    R"("control_plane_stall_secs":20,"internal_call_overall_secs":45,"internal_call_stall_secs":45,)"
    R"("local_failure_escalation_threshold":10,"mlx_dispatch_rate_limit":30,"mlx_max_concurrent_per_model":null,)"
    R"("llama_dispatch_rate_limit":30,"mlx_sustained_dispatch_limit":42,"mlx_sustained_token_limit":8000000,)"
    R"("llama_sustained_dispatch_limit":42,"llama_sustained_token_limit":8000000,"idle_unload_secs":900,)"
    R"("local_backend_probation_cooldown_secs":300,"local_backend_probation_max_attempts":3})";

// These are the record's keys in the same order, without autoload_enabled. The order matters
// because the refusal test joins them into one string and searches for it as a whole.
const std::vector<std::string> kPatchKeys = {"inference_chat_overall_secs",
                                             "inference_chat_stall_secs",
                                             "stream_content_stall_secs",
                                             "admission_queue_wait_secs",
                                             "local_prime_yields_to_real_requests",
                                             "mlx_speculative",
                                             "local_prime_on_model_load",
                                             "autoload_wait_secs",
                                             "vadud1_auto_load_enabled",
                                             "vadud1_auto_unload_enabled",
                                             "control_plane_overall_secs",
                                             "control_plane_stall_secs",
                                             "internal_call_overall_secs",
                                             "internal_call_stall_secs",
                                             "local_failure_escalation_threshold",
                                             "mlx_dispatch_rate_limit",
                                             "mlx_max_concurrent_per_model",
                                             "llama_dispatch_rate_limit",
                                             "mlx_sustained_dispatch_limit",
                                             "mlx_sustained_token_limit",
                                             "llama_sustained_dispatch_limit",
                                             "llama_sustained_token_limit",
                                             "idle_unload_secs",
                                             "local_backend_probation_cooldown_secs",
                                             "local_backend_probation_max_attempts"};

// Returns the Result itself so that a test can inspect a refusal; patch_of hands over a finished
// patch and suits cases whose JSON must parse.
Result<GuardSettingsPatch> read_patch(std::string_view text) { return json::read<GuardSettingsPatch>(text); }

TEST(GuardSettingsDefaults, PassValidationAndRoundTripByteForByte) {
  const GuardSettings defaults;
  EXPECT_THAT(defaults.validate(), ::testing::IsEmpty());
  const std::string written = json::to_string(defaults);
  EXPECT_EQ(written, kDefaultsJson);
  auto read_back = json::read<GuardSettings>(written);
  // ASSERT stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(read_back.ok()) << read_back.error();
  EXPECT_EQ(*read_back, defaults);
  // Equality alone would miss a member that the comparison leaves out; comparing the second text
  // as well covers that.
  EXPECT_EQ(json::to_string(*read_back), written);
  // A stored record without any member reads as the defaults.
  auto from_empty = json::read<GuardSettings>("{}");
  ASSERT_TRUE(from_empty.ok());
  EXPECT_EQ(*from_empty, defaults);
}

// One change to a default record, with the complete list of messages it must cause. An empty list
// means the changed record passes.
struct ValidateCase {
  std::string name;
  std::function<void(GuardSettings&)> change;
  Messages expected;
};

// Values sit on either side of a limit, for example 19 and 20 for the autoload wait or 16 and 17
// for concurrency, so an off-by-one in a comparison shows up. Members that share a rule split its
// bounds between them: 0 is tried on the mlx rate and 101 on the llama rate.
TEST(GuardSettingsValidate, EachRuleAtItsBounds) {
  const std::vector<ValidateCase> cases = {
      {"inference overall 0",
       [](auto& s) { s.inference_chat_overall_secs = 0; },
       {at_least_secs("inference_chat_overall_secs")}},
      {"inference overall 86400", [](auto& s) { s.inference_chat_overall_secs = 86400; }, {}},
      {"content stall 86401",
       [](auto& s) { s.stream_content_stall_secs = 86401; },
       {at_most_secs("stream_content_stall_secs")}},
      {"queue wait 0", [](auto& s) { s.admission_queue_wait_secs = 0; }, {at_least_secs("admission_queue_wait_secs")}},
      {"control overall 0",
       [](auto& s) { s.control_plane_overall_secs = 0; },
       {at_least_secs("control_plane_overall_secs")}},
      {"internal stall 86401",
       [](auto& s) { s.internal_call_stall_secs = 86401; },
       {at_most_secs("internal_call_stall_secs")}},
      {"probation cooldown 0",
       [](auto& s) { s.local_backend_probation_cooldown_secs = 0; },
       {at_least_secs("local_backend_probation_cooldown_secs")}},
      {"autoload wait 19", [](auto& s) { s.autoload_wait_secs = 19; }, {kAutoloadTooShort}},
      {"autoload wait 20", [](auto& s) { s.autoload_wait_secs = 20; }, {}},
      {"autoload wait 86401", [](auto& s) { s.autoload_wait_secs = 86401; }, {kAutoloadTooLong}},
      {"probation attempts 0",
       [](auto& s) { s.local_backend_probation_max_attempts = 0; },
       {breaker_zero("local_backend_probation_max_attempts")}},
      {"failure threshold 101",
       [](auto& s) { s.local_failure_escalation_threshold = 101; },
       {breaker_high("local_failure_escalation_threshold")}},
      {"failure threshold 100", [](auto& s) { s.local_failure_escalation_threshold = 100; }, {}},
      {"mlx rate 0", [](auto& s) { s.mlx_dispatch_rate_limit = 0; }, {breaker_zero("mlx_dispatch_rate_limit")}},
      {"llama rate 101",
       [](auto& s) { s.llama_dispatch_rate_limit = 101; },
       {breaker_high("llama_dispatch_rate_limit")}},
      {"concurrency 0", [](auto& s) { s.mlx_max_concurrent_per_model = 0; }, {kConcurrencyZero}},
      {"concurrency 16", [](auto& s) { s.mlx_max_concurrent_per_model = 16; }, {}},
      {"concurrency 17", [](auto& s) { s.mlx_max_concurrent_per_model = 17; }, {kConcurrencyHigh}},
      {"mlx sustained 0",
       [](auto& s) { s.mlx_sustained_dispatch_limit = 0; },
       {sustained_zero("mlx_sustained_dispatch_limit")}},
      {"llama sustained 601",
       [](auto& s) { s.llama_sustained_dispatch_limit = 601; },
       {sustained_high("llama_sustained_dispatch_limit")}},
      {"mlx tokens 999", [](auto& s) { s.mlx_sustained_token_limit = 999; }, {tokens_low("mlx_sustained_token_limit")}},
      {"mlx tokens 100000000", [](auto& s) { s.mlx_sustained_token_limit = 100'000'000; }, {}},
      {"mlx tokens 100000001",
       [](auto& s) { s.mlx_sustained_token_limit = 100'000'001; },
       {tokens_high("mlx_sustained_token_limit")}},
      {"llama tokens 999",
       [](auto& s) { s.llama_sustained_token_limit = 999; },
       {tokens_low("llama_sustained_token_limit")}},
      {"idle 0 switches unloading off", [](auto& s) { s.idle_unload_secs = 0; }, {}},
      {"idle 299", [](auto& s) { s.idle_unload_secs = 299; }, {kIdleTooShort}},
      {"idle 300", [](auto& s) { s.idle_unload_secs = 300; }, {}},
      {"idle 86401", [](auto& s) { s.idle_unload_secs = 86401; }, {kIdleTooLong}},
      {"three rules in rule order",
       [](auto& s) {
         // Assigned in the reverse of the expected message order, which shows that the order comes
         // from the rules and that validation goes on after the first failure.
         s.idle_unload_secs = 100;
         s.autoload_wait_secs = 5;
         s.inference_chat_stall_secs = 0;
       },
       {at_least_secs("inference_chat_stall_secs"), kAutoloadTooShort, kIdleTooShort}},
      {"rule order is not declaration order",
       [](auto& s) {
         // The two probation members are declared last, yet their messages come first. Regrouping
         // the rules in validate() changes this order and breaks the case.
         s.llama_dispatch_rate_limit = 0;
         s.mlx_max_concurrent_per_model = 0;
         s.local_backend_probation_max_attempts = 0;
         s.local_backend_probation_cooldown_secs = 0;
       },
       {at_least_secs("local_backend_probation_cooldown_secs"), breaker_zero("local_backend_probation_max_attempts"),
        kConcurrencyZero, breaker_zero("llama_dispatch_rate_limit")}},
  };
  // A fresh default record for each case keeps one change from leaking into the next.
  for (const auto& c : cases) {
    GuardSettings s;
    c.change(s);
    // Comparing whole vectors checks the wording, the number and the order of the messages
    // together.
    EXPECT_EQ(s.validate(), c.expected) << c.name;
  }
}

// The branch taken depends on error_part alone. Cases that expect an error pass nullptr as
// expected_change, and calling an empty std::function throws, so it may be called in the success
// branch only.
struct ReadCase {
  std::string name;
  std::string json;
  std::function<void(GuardSettings&)> expected_change;  // applied to the defaults; unused when an error is expected
  std::string error_part;                               // empty: the read must succeed
};

// A stored read checks types but not limits: an idle_unload_secs of 10 loads, although validate()
// refuses 1 to 299. Numbers must be whole, non-negative and fit 32 bits; 4294967296 is 2^32, one
// more than fits. An older name fills the same member as its current name, so giving both counts
// as a duplicate even though the two keys differ.
TEST(GuardSettingsRead, StateFileRules) {
  const std::vector<ReadCase> cases = {
      {"missing member takes its default", R"({"inference_chat_stall_secs":7})",
       [](auto& s) { s.inference_chat_stall_secs = 7; }, ""},
      {"autoload_enabled is ignored", R"({"autoload_enabled":true})", [](auto&) {}, ""},
      {"older name", R"({"ollama_failure_escalation_threshold":7})",
       [](auto& s) { s.local_failure_escalation_threshold = 7; }, ""},
      {"every older name",
       R"({"ollama_chat_stream_overall_secs":1,"ollama_chat_stream_stall_secs":2,)"
       R"("ollama_control_overall_secs":3,"ollama_control_stall_secs":4,)"
       R"("ollama_internal_call_overall_secs":5,"ollama_internal_call_stall_secs":6})",
       [](auto& s) {
         // Six different values, so an older name mapped to the wrong member cannot go unnoticed.
         s.inference_chat_overall_secs = 1;
         s.inference_chat_stall_secs = 2;
         s.control_plane_overall_secs = 3;
         s.control_plane_stall_secs = 4;
         s.internal_call_overall_secs = 5;
         s.internal_call_stall_secs = 6;
       },
       ""},
      {"unknown key skipped", R"({"something_else":[1,2],"idle_unload_secs":10})",
       [](auto& s) { s.idle_unload_secs = 10; }, ""},
      {"concurrency null is unset", R"({"mlx_max_concurrent_per_model":null})", [](auto&) {}, ""},
      {"concurrency set", R"({"mlx_max_concurrent_per_model":4})", [](auto& s) { s.mlx_max_concurrent_per_model = 4; },
       ""},
      {"current and older name together", R"({"internal_call_stall_secs":1,"ollama_internal_call_stall_secs":2})",
       nullptr, "duplicate field `internal_call_stall_secs`"},
      {"same key twice", R"({"idle_unload_secs":300,"idle_unload_secs":400})", nullptr, "idle_unload_secs"},
      {"null for a plain member", R"({"idle_unload_secs":null})", nullptr, "null"},
      {"string for a number", R"({"idle_unload_secs":"900"})", nullptr, "string"},
      {"fraction", R"({"idle_unload_secs":900.5})", nullptr, "floating point"},
      {"negative", R"({"autoload_wait_secs":-1})", nullptr, "-1"},
      {"too large for 32 bits", R"({"mlx_dispatch_rate_limit":4294967296})", nullptr, "4294967296"},
      {"not an object", R"([])", nullptr, "struct GuardSettings"},
  };
  for (const auto& c : cases) {
    auto result = json::read<GuardSettings>(c.json);
    if (c.error_part.empty()) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      GuardSettings expected;
      c.expected_change(expected);
      EXPECT_EQ(*result, expected) << c.name;
      // Checked apart from the equality above, which would also hold if both records had the flag
      // set to true.
      EXPECT_FALSE(result->autoload_enabled) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      // Matches a fragment, so the rest of the parser's wording may change without breaking the
      // table.
      EXPECT_THAT(result.error(), HasSubstr(c.error_part)) << c.name;
    }
  }
}

// Loading and saving migrates a record: the value survives under its current key and the older key
// disappears.
TEST(GuardSettingsRead, OlderNamesAreWrittenBackUnderCurrentNames) {
  auto s = json::read<GuardSettings>(R"({"ollama_failure_escalation_threshold":7,"autoload_enabled":true})");
  ASSERT_TRUE(s.ok()) << s.error();
  const std::string written = json::to_string(*s);
  // The input said true. Since the read drops that value, the next save writes false over it.
  EXPECT_THAT(written, HasSubstr(R"("autoload_enabled":false)"));
  EXPECT_THAT(written, HasSubstr(R"("local_failure_escalation_threshold":7)"));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("ollama")));
}

// Stricter than the stored read. autoload_enabled is ignored there and an older name is accepted
// there, but a patch refuses both, just like a key that means nothing.
TEST(GuardSettingsPatchRead, RefusesEveryKeyOutsideThePatch) {
  std::string accepted;
  // Rebuilds the key list as the error prints it, in backticks with a comma and space between:
  // `a`, `b`, `c`. The first key gets no separator because the string is still empty.
  for (const auto& key : kPatchKeys) accepted += (accepted.empty() ? "`" : ", `") + key + "`";
  // The loop variable is a std::string, not a const char*, so that the + expressions below
  // concatenate.
  for (const std::string key : {"autoload_enabled", "ollama_control_stall_secs", "bogus"}) {
    auto result = read_patch("{\"" + key + "\":1}");
    ASSERT_FALSE(result.ok()) << key;
    EXPECT_THAT(result.error(), HasSubstr("`" + key + "`"));
    EXPECT_THAT(result.error(), HasSubstr(accepted)) << "the 25 keys in declaration order";
  }
}

TEST(GuardSettingsPatchRead, NullAbsentAndWrongTypes) {
  const GuardSettingsPatch p = patch_of<GuardSettingsPatch>(R"({"idle_unload_secs":null,"mlx_speculative":false})");
  // An explicit null reads the same as an absent key, unlike in the stored record, where null for
  // this member is an error.
  EXPECT_FALSE(p.idle_unload_secs.has_value());
  // An empty optional does not equal false, so this also proves that the member was set.
  EXPECT_EQ(p.mlx_speculative, false);
  for (const char* bad :
       {R"({"idle_unload_secs":"1"})", R"({"mlx_speculative":1})", R"({"mlx_dispatch_rate_limit":4294967296})",
        R"({"idle_unload_secs":1,"idle_unload_secs":2})", R"({"autoload_wait_secs":-20})"}) {
    EXPECT_FALSE(read_patch(bad).ok()) << bad;
  }
}

// Members are assigned out of order on purpose; the output must follow the declaration. A member
// set to false is still written, because being set is what counts, not the value.
TEST(GuardSettingsPatchWrite, OnlySetMembersInDeclarationOrder) {
  GuardSettingsPatch p;
  EXPECT_EQ(json::to_string(p), "{}");
  p.local_backend_probation_max_attempts = 5;
  p.mlx_max_concurrent_per_model = 2;
  p.inference_chat_overall_secs = 60;
  p.mlx_speculative = false;
  const std::string written = json::to_string(p);
  EXPECT_EQ(written, R"({"inference_chat_overall_secs":60,"mlx_speculative":false,"mlx_max_concurrent_per_model":2,)"
                     R"("local_backend_probation_max_attempts":5})");
  auto back = read_patch(written);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, p);
}

// The patch is kept as JSON text, so a case passes through parsing as well as merging.
struct MergeCase {
  std::string name;
  std::string patch;
  Messages expected;  // empty: accepted
};

TEST(GuardSettingsMerge, PatchTable) {
  const std::vector<MergeCase> cases = {
      {"idle 0 accepted", R"({"idle_unload_secs":0})", {}},
      {"idle 299", R"({"idle_unload_secs":299})", {kIdleTooShort}},
      {"idle 86401", R"({"idle_unload_secs":86401})", {kIdleTooLong}},
      {"autoload 19", R"({"autoload_wait_secs":19})", {kAutoloadTooShort}},
      {"autoload 20", R"({"autoload_wait_secs":20})", {}},
      {"concurrency 16", R"({"mlx_max_concurrent_per_model":16})", {}},
      {"concurrency 0", R"({"mlx_max_concurrent_per_model":0})", {kConcurrencyZero}},
      {"concurrency 17", R"({"mlx_max_concurrent_per_model":17})", {kConcurrencyHigh}},
      {"tokens 999", R"({"mlx_sustained_token_limit":999})", {tokens_low("mlx_sustained_token_limit")}},
      {"tokens 100000000", R"({"mlx_sustained_token_limit":100000000})", {}},
      {"tokens 100000001", R"({"mlx_sustained_token_limit":100000001})", {tokens_high("mlx_sustained_token_limit")}},
      // The patch's own messages follow declaration order, not the order of the whole-record rules.
      {"several failures in declaration order",
       R"({"local_backend_probation_cooldown_secs":0,"autoload_wait_secs":5,"idle_unload_secs":100,)"
       R"("inference_chat_stall_secs":0,"mlx_speculative":false})",
       {at_least_secs("inference_chat_stall_secs"), kAutoloadTooShort, kIdleTooShort,
        at_least_secs("local_backend_probation_cooldown_secs")}},
  };
  // The base is valid by itself, so a refusal in this table can come only from the patch.
  const GuardSettings base;
  for (const auto& c : cases) {
    const auto result = merge_and_validate_guard_settings_patch(base, patch_of<GuardSettingsPatch>(c.patch));
    if (c.expected.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << ::testing::PrintToString(result.messages());
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.messages(), c.expected) << c.name;
    }
  }
}

// The patched values differ from the defaults, so a member that the merge forgets to copy would
// show. Null means no change for the concurrency limit too, so a null in a patch does not return
// it to unset.
TEST(GuardSettingsMerge, AppliesEveryPassingMemberAndLeavesTheRestAlone) {
  GuardSettings base;
  base.mlx_max_concurrent_per_model = 3;
  const auto result = merge_and_validate_guard_settings_patch(
      base, patch_of<GuardSettingsPatch>(
                R"({"idle_unload_secs":0,"mlx_speculative":false,"mlx_max_concurrent_per_model":null,)"
                R"("vadud1_auto_unload_enabled":false,"llama_sustained_token_limit":5000})"));
  ASSERT_TRUE(result.ok()) << ::testing::PrintToString(result.messages());
  // Copied from base instead of built fresh, so the concurrency of 3 is part of what is expected.
  GuardSettings expected = base;
  expected.idle_unload_secs = 0;
  expected.mlx_speculative = false;
  expected.vadud1_auto_unload_enabled = false;
  expected.llama_sustained_token_limit = 5000;
  EXPECT_EQ(result.value(), expected);  // null left the concurrency at 3
}

TEST(GuardSettingsMerge, AllOrNothing) {
  // One bad member refuses the good ones too: no merged record exists.
  const auto mixed = merge_and_validate_guard_settings_patch(
      GuardSettings{}, patch_of<GuardSettingsPatch>(R"({"idle_unload_secs":600,"mlx_dispatch_rate_limit":0})"));
  // The idle value of 600 is valid, so the single message must name the rate limit and nothing
  // else.
  ASSERT_FALSE(mixed.ok());
  EXPECT_THAT(mixed.messages(), ElementsAre(breaker_zero("mlx_dispatch_rate_limit")));

  // A stored value that breaks a rule refuses a patch that does not touch it, with the whole-record messages.
  GuardSettings stored;
  // 10 lies in the refused gap between 0 and 300. A record like this can exist because a stored
  // read does not check limits.
  stored.idle_unload_secs = 10;
  const auto untouched =
      merge_and_validate_guard_settings_patch(stored, patch_of<GuardSettingsPatch>(R"({"mlx_speculative":false})"));
  ASSERT_FALSE(untouched.ok());
  EXPECT_THAT(untouched.messages(), ElementsAre(kIdleTooShort));
  // ... and a patch that repairs it is accepted.
  const auto repaired =
      merge_and_validate_guard_settings_patch(stored, patch_of<GuardSettingsPatch>(R"({"idle_unload_secs":0})"));
  // The final check looks at the merged record, not at the stored one; otherwise a bad stored
  // value could never be repaired by a patch.
  EXPECT_TRUE(repaired.ok());
}

}  // namespace
}  // namespace zv
