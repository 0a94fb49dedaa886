// The records the state document holds, in their written forms.
#include "state/state_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

using namespace zv::state;

namespace zv {
namespace {

// Writes records built from known values as JSON text and compares each with a literal, so member
// names, member order and nulls are all pinned. A status flag becomes an object whose single
// member is the variant's name, and an optional without a value stays in the text as null instead
// of being left out.
TEST(StateRecords, WrittenForms) {
  struct Case {
    std::string written;
    std::string expected;
  };
  // Distinct numbers and texts show which field landed where; the rejected pair {x, why} must come
  // out as a two-element array, not an object.
  const Case cases[] = {
      {json::to_string(ModelStatusFlag::plan_restricted("d", 5)),
       R"({"PlanRestricted":{"detail":"d","restricted_at_ms":5}})"},
      {json::to_string(ModelStatusFlag::removed_from_catalog(6)), R"({"RemovedFromCatalog":{"detected_at_ms":6}})"},
      {json::to_string(ModelStatusFlag::wrong_task_type("t", 7)),
       R"({"WrongTaskType":{"detail":"t","flagged_at_ms":7}})"},
      {json::to_string(DisabledEntry{DisableReason::manual, 1, 0, std::nullopt, std::nullopt}),
       R"({"reason":"manual","disabled_at_ms":1,"probation_attempts":0,"last_probation_attempt_ms":null,"llama_context_override":null})"},
      {json::to_string(CredentialCheckResult{3, false, std::nullopt}),
       R"({"checked_at_ms":3,"ok":false,"message":null})"},
      {json::to_string(Vadud1State{}),
       R"({"active_claude_alias":null,"active_engine":null,"owned_local_model_id":null,"auto_pinned":false,"last_switch_error":null})"},
      {json::to_string(PersistedAdapterManifestFetchResult{1, false, {}, {{"x", "why"}}, "down"}),
       R"({"checked_at_ms":1,"reached_endpoint":false,"applied_ids":[],"rejected":[["x","why"]],"error":"down"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

}  // namespace
}  // namespace zv
