// The GGUF catalog listing over real HTTP: the key, the order of the rows, one whole row with the user's state
// beside it, and the drafter and vision facts of the delete dialog and the model cards.
#include <algorithm>

#include "provision_fixture.hpp"
#include "state/app_state.hpp"
#include "util/uint128.hpp"

namespace zv::llama_provision {
namespace {

// Fixture for the listing tests. Each rows() call sends a new request, so a change of state shows
// up only in a listing fetched after it. row_of returns a pointer into the listing it was given,
// so the tests keep that listing in a local variable for as long as they use the row.
class CatalogRoute : public ProvisionGateway {
 protected:
  json::Value rows() {
    auto reply = send("GET", "/api/llama/catalog", auth());
    EXPECT_EQ(reply.status, 200u) << reply.body;
    auto body = json::parse(reply.body).value();
    // The reply object has "models" as its single member; a second top-level member fails each
    // test that lists rows.
    EXPECT_EQ(body.size(), 1u);
    return body["models"];
  }
  static const json::Value* row_of(const json::Value& rows, const std::string& id) {
    for (const auto& row : rows) {
      if (row["id"] == id) return &row;
    }
    // Null means that no row has the id, so callers assert on the pointer before they read through
    // it.
    return nullptr;
  }
};

TEST_F(CatalogRoute, AnswersOnlyWithTheKey) {
  start_provisioning();
  auto refused = send("GET", "/api/llama/catalog");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(json::parse(refused.body).value()["error"]["message"],
            "Zorvane: Missing or invalid Gateway API key \u2014 check Settings \u2192 Connection \u2192 Gateway "
            "against the key "
            "shown in Zorvane's Gateway panel. If this used to work, the key may have changed (a reinstall or a "
            "rotation) \u2014 copy the current one from there again.");
}

TEST_F(CatalogRoute, BuiltInRowsInTableOrderThenFetchedGgufIdsByteOrdered) {
  start_provisioning();
  // "zv-cat-b" goes in before "zv-cat-a", so a listing in order of insertion would fail the sort
  // check below.
  add_entry("zv-cat-b", 10, "b10276");
  add_entry("zv-cat-a", 10, "b10276");
  std::vector<models::AdapterManifestEntry> mlx{testing::read_entry(testing::mlx_entry("zv-cat-mlx"))};
  // The MLX entry must really be applied; otherwise its absence from the listing would prove
  // nothing about the filter.
  ASSERT_TRUE(models::instance().apply_entries(std::move(mlx)).at(0).applied());

  std::vector<std::string> ids;
  for (const auto& row : rows()) ids.push_back(row["id"].get<std::string>());
  // Nine built-in rows plus the two entries added above make eleven. This has to stop the test
  // when rows are missing, because the three-iterator std::equal and ids.begin() + 9 below would
  // run past the end of a shorter list.
  ASSERT_GE(ids.size(), 11u);
  EXPECT_TRUE(std::equal(models::BUILTIN_GGUF_IDS.begin(), models::BUILTIN_GGUF_IDS.end(), ids.begin()));
  // The offset 9 skips the built-in rows, so it changes together with the length of the built-in
  // table.
  const std::vector<std::string> fetched(ids.begin() + 9, ids.end());
  EXPECT_TRUE(std::ranges::is_sorted(fetched));
  EXPECT_NE(std::ranges::find(fetched, "zv-cat-a"), fetched.end());
  EXPECT_NE(std::ranges::find(fetched, "zv-cat-b"), fetched.end());
  EXPECT_EQ(std::ranges::find(ids, "zv-cat-mlx"), ids.end());

  // A fetched entry names a projector but never takes images.
  const auto listed = rows();
  const auto* fetched_row = row_of(listed, "zv-cat-a");
  ASSERT_NE(fetched_row, nullptr);
  EXPECT_EQ((*fetched_row)["vision"], false);
  EXPECT_EQ((*fetched_row)["source_url"], hub.base_url() + "/org/zv-cat-a");
  EXPECT_EQ((*fetched_row)["drafter_will_be_freed"], nullptr);

  for (const auto& row : listed) {
    // Fetched rows are passed over here; the facts below are claimed for the built-in table alone.
    if (std::ranges::find(models::BUILTIN_GGUF_IDS, row["id"].get<std::string>()) == models::BUILTIN_GGUF_IDS.end()) {
      continue;
    }
    SCOPED_TRACE(row["id"].get<std::string>());
    // A single built-in row reports true. The others carry null, not false, and a client has to
    // tell these apart.
    EXPECT_EQ(row["drafter_will_be_freed"],
              row["id"] == "meta-muse-glimmer-30b-q6-k-l-gguf" ? json::Value(true) : json::Value(nullptr));
    EXPECT_EQ(row["recommendation_excluded"], false);
    EXPECT_EQ(row["drafter_experimental"], false);
  }
}

// The state is stored under the alias but the row is looked up by id, so this also checks that the
// listing joins the two. The row is read once before the changes, to show that the later values
// come from the three setters and not from defaults.
TEST_F(CatalogRoute, ARowCarriesTheSpecAndTheUsersStateForThatModel) {
  start_provisioning();
  const std::string alias = "claude-mu-seglimmer30b-q6kl-gg";
  const auto id = "meta-muse-glimmer-30b-q6-k-l-gguf";
  const auto initial = rows();
  const auto* before = row_of(initial, id);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ((*before)["disabled"], false);
  EXPECT_EQ((*before)["disabled_at_ms"], nullptr);
  EXPECT_EQ((*before)["disabled_reason"], nullptr);
  EXPECT_EQ((*before)["reasoning_effort_override"], nullptr);
  EXPECT_EQ((*before)["vision_verified"], nullptr);

  ASSERT_TRUE(
      ctx().state->disable_model_with_llama_context_override(alias, state::DisableReason::manual, std::nullopt).ok());
  ASSERT_TRUE(ctx().state->set_reasoning_effort_override(alias, "high").ok());
  // The three values come back in the row as checked_at_ms, ok and message of vision_verified.
  ASSERT_TRUE(ctx().state->set_vision_check_status(alias, {1'700'000'000'000, true, "seen"}).ok());

  // The time is set while the model is being disabled and can't be known beforehand, so it is read
  // back from the state and spliced into the expected text.
  const auto disabled_at = util::to_decimal(ctx().state->disabled_entry(alias)->disabled_at_ms);
  const auto listed = rows();
  const auto* row = row_of(listed, id);
  ASSERT_NE(row, nullptr);
  const std::string expected =
      R"J({"architecture":{"kind":"dense"},"claude_alias":"claude-mu-seglimmer30b-q6kl-gg",)J"
      R"J("codex_alias":"me-ta-mu-se-gg","context_length":131072,"disabled":true,)J"
      R"J("disabled_at_ms":)J" +
      disabled_at +
      R"J(,"disabled_reason":"manual",)J"
      R"J("display_name":"Muse Glimmer 30B (RIZE Viraro, Q6_K_L)","drafter_bytes":2729046176,)J"
      R"J("drafter_experimental":false,"drafter_kind":"llama_gguf","drafter_will_be_freed":true,)J"
      R"J("editors_choice":false,"family":"muse-glimmer-30b","id":"meta-muse-glimmer-30b-q6-k-l-gguf",)J"
      R"J("kv_bytes_per_token":null,"license_status":{"name":"Apache-2.0","state":"confirmed"},)J"
      R"J("measured_decode_at_depth_tok_s":null,"measured_decode_tok_s":[21.78,25.9],)J"
      R"J("measured_under":{"backfilled":"2026-09-06","kind":"conditions_not_recorded"},"n_slots":1,)J"
      R"J("params_string":"30B","quantization":"Q6_K_L","reasoning_capable":true,)J"
      R"J("reasoning_effort_override":"high","recommendation_excluded":false,)J"
      R"J("required_ram_bytes":38000000000,"role":"primary","size_bytes":24065821472,)J"
      R"J("source_url":")J" +
      hub.base_url() +
      R"J(/muse-community/Muse-Glimmer-30B-GGUF",)J"
      R"J("speed_band_floor":null,"swe_bench_verified":76.0,"vision":true,)J"
      R"J("vision_verified":{"checked_at_ms":1700000000000,"message":"seen","ok":true}})J";
  EXPECT_EQ(json::dump(*row), expected);
}

}  // namespace
}  // namespace zv::llama_provision
