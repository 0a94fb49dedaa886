// The six MLX tuning routes over real HTTP on an in-process gateway: their bodies, their refusals in order, and
// the state file that keeps what they change.
#include "mlx_calibration/mlx_tuning_routes.hpp"

#include <fstream>

#include "context/gateway_config.hpp"
#include "settings/mlx_tuning.hpp"
#include "state/app_state.hpp"
#include "support/gateway_fixture.hpp"

namespace zv::mlx_calibration {
namespace {

// Has to be an id the MLX catalog knows, since the per-model routes answer 404 for others, even
// for the similar qwen3.6-27b-q4.
const std::string kModel = "qwen3.6-27b-4bit";

// Starts a gateway with the tuning routes added and gives the tests three views of a change: the
// HTTP reply, the state file and the "state" log lines.
class MlxTuningRoutes : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    // Must come before start(), which brings the gateway up with the routes registered so far.
    extra_routes_.push_back(mlx_tuning_routes());
    start();
  }
  testing::Headers auth() { return {{"x-api-key", key()}}; }
  json::Value body_of(const testing::Reply& reply) { return json::parse(reply.body).value(); }
  // Reads the file again on each call, so a check right after a reply shows that the change was on
  // disk by then.
  json::Value state_file() {
    std::ifstream in(ctx().app_data_dir / context::kStateFileName);
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {})).value();
  }
  std::vector<std::string> state_lines() {
    std::vector<std::string> out;
    // Turns the newest-first log round, so the lines stand in the order of the requests.
    for (const auto& e : log_lines_with("state")) out.insert(out.begin(), e.summary);
    return out;
  }
  std::string model_route() { return "/api/mlx/tuning/model?model_id=" + kModel; }
};

TEST_F(MlxTuningRoutes, ModelRoutesRefuseInOrderQueryKeyBodyModelValidation) {
  struct Case {
    std::string method, target, body;
    bool with_key;
    unsigned status;
    std::string expected;  // a plain body, or a JSON one when it starts with "{"
  };
  // Several rows are wrong in two ways, and the status shows which check comes first. A missing
  // model_id without a key gives 400, so the query is checked before the key; the unknown model x
  // without a key gives 401, so the key comes before the model; and the unknown model nope with a
  // mistyped body gives 400 and not 404, so the body comes before the model.
  const Case cases[] = {
      {"GET", "/api/mlx/tuning/model", "", false, 400, "Failed to deserialize query string: missing field `model_id`"},
      {"DELETE", "/api/mlx/tuning/model?model_id=a&model_id=b", "", true, 400,
       "Failed to deserialize query string: duplicate field `model_id`"},
      {"POST", "/api/mlx/tuning/model?model_id=x", "{}", false, 401, ""},
      {"GET", "/api/mlx/tuning", "", false, 401, ""},
      {"POST", "/api/mlx/tuning/reset", "", false, 401, ""},
      {"POST", "/api/mlx/tuning/model?model_id=nope", R"({"mlx_kv_bits":"x"})", true, 400, ""},
      {"POST", "/api/mlx/tuning", R"({"mlx_unknown":1})", true, 400, ""},
      {"GET", "/api/mlx/tuning/model?model_id=qwen3.6-27b-q4", "", true, 404,
       R"({"error":"'qwen3.6-27b-q4' is not a real MLX catalog entry"})"},
      {"DELETE", "/api/mlx/tuning/model?model_id=..%2Fstate", "", true, 404,
       R"({"error":"'../state' is not a real MLX catalog entry"})"},
      {"POST", "/api/mlx/tuning/model?model_id=" + kModel, R"({"mlx_dflash_draft_bits":3})", true, 400,
       R"({"errors":["mlx_dflash_draft_bits must be one of [0, 4, 8] (0 = the drafter's own bf16 weights) \u2014 got 3"]})"},
  };
  for (const auto& c : cases) {
    auto headers = c.with_key ? auth() : testing::Headers{};
    if (!c.body.empty()) headers.emplace_back("content-type", "application/json");
    const auto reply = send(c.method, c.target, headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    // An empty `expected` means that only the status is checked.
    if (c.expected.empty()) continue;
    if (c.expected.front() == '{') {
      // JSON is compared as parsed values, so member order and spacing do not matter; plain text
      // must match exactly.
      EXPECT_EQ(body_of(reply), json::parse(c.expected).value()) << c.target;
    } else {
      EXPECT_EQ(reply.body, c.expected) << c.target;
    }
  }
  // The last case names this real model, so its refused value must not have been stored.
  EXPECT_FALSE(ctx().state->get_mlx_tuning_override(kModel).has_value());
  EXPECT_TRUE(state_lines().empty());
}

// Global tuning and a model's override change, show up in the views and in the state file, and go again.
TEST_F(MlxTuningRoutes, TuningRoundTripsThroughTheStateFile) {
  const auto defaults = send("GET", "/api/mlx/tuning", auth());
  // Compared as text, so a fresh gateway must report the default tuning in its exact serialized
  // form.
  EXPECT_EQ(defaults.body, json::to_string(settings::MlxTuning{}));
  auto headers = auth();
  headers.emplace_back("content-type", "application/json");

  auto changed = body_of(send("POST", "/api/mlx/tuning", headers, R"({"mlx_kv_group_size":64})"));
  EXPECT_EQ(changed["mlx_kv_group_size"], 64);
  EXPECT_EQ(changed["note"],
            "These are spawn-time flags \u2014 a server that is already running keeps the flags it "
            "started with until it is stopped and loaded again.");
  EXPECT_EQ(state_file()["mlx_tuning"]["mlx_kv_group_size"], 64);

  auto view = body_of(send("GET", model_route(), auth()));
  // Null means that no override is stored, unlike the empty object further down; the effective
  // tuning is then the global one.
  EXPECT_EQ(view["override"], nullptr);
  EXPECT_EQ(view["enum_values"], json::parse(R"({"mlx_kv_quant_scheme":["uniform","turboquant"]})").value());
  EXPECT_EQ(view["effective"], json::to_value(ctx().state->get_mlx_tuning()));
  EXPECT_FALSE(view.contains("numeric_bounds"));
  EXPECT_FALSE(view.contains("mitigations"));

  auto per_model = body_of(send("POST", model_route(), headers, R"({"mlx_dflash_block_tokens":8})"));
  EXPECT_EQ(per_model["mlx_dflash_block_tokens"], 8);
  // The reply is the merged tuning: 8 comes from the override, 64 from the global change made
  // before.
  EXPECT_EQ(per_model["mlx_kv_group_size"], 64);
  // The file keeps just the member that was set, not the merged result, so later global changes
  // still reach the others.
  EXPECT_EQ(state_file()["mlx_tuning_overrides"][kModel], json::parse(R"({"mlx_dflash_block_tokens":8})").value());
  view = body_of(send("GET", model_route(), auth()));
  EXPECT_EQ(view["override"], json::parse(R"({"mlx_dflash_block_tokens":8})").value());
  EXPECT_EQ(view["effective"]["mlx_dflash_block_tokens"], 8);

  // An empty body stores an empty override, replacing the earlier one whole.
  EXPECT_EQ(body_of(send("POST", model_route(), headers, "{}"))["mlx_dflash_block_tokens"], 4);
  // The empty override still exists, so the view shows {} and not null, while the block tokens are
  // back at 4.
  EXPECT_EQ(body_of(send("GET", model_route(), auth()))["override"], json::Value::object());

  auto reset = body_of(send("POST", "/api/mlx/tuning/reset", auth()));
  EXPECT_EQ(reset, json::to_value(settings::MlxTuning{}));
  EXPECT_TRUE(ctx().state->get_mlx_tuning_override(kModel).has_value());  // overrides stay

  auto cleared = body_of(send("DELETE", model_route(), auth()));
  EXPECT_EQ(cleared["removed"], true);
  // The global reset has already undone the 64, so without an override the group size is the
  // default 0.
  EXPECT_EQ(cleared["mlx_kv_group_size"], 0);
  // Either the whole overrides member is gone or it no longer holds this model; both count as
  // removed.
  EXPECT_FALSE(state_file().contains("mlx_tuning_overrides") && state_file()["mlx_tuning_overrides"].contains(kModel));
  // Deleting again is not an error: the reply says that nothing was removed, yet the request still
  // logs its line, which is why the cleared line appears twice below.
  EXPECT_EQ(body_of(send("DELETE", model_route(), auth()))["removed"], false);

  // One line for each of the six changing requests, in their order; the GET requests leave none.
  EXPECT_EQ(
      state_lines(),
      (std::vector<std::string>{
          "MLX tuning updated \u2014 takes effect the next time the model is loaded",
          "Per-model MLX tuning updated for '" + kModel + "' \u2014 takes effect the next time this model is loaded",
          "Per-model MLX tuning updated for '" + kModel + "' \u2014 takes effect the next time this model is loaded",
          "MLX tuning reset to defaults", "Per-model MLX tuning override cleared for '" + kModel + "'",
          "Per-model MLX tuning override cleared for '" + kModel + "'"}));
}

}  // namespace
}  // namespace zv::mlx_calibration
