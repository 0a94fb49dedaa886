// The MLX dashboard routes' refusals, in their order, and the start on this Linux machine, which is refused with
// the Apple-silicon text before anything is spawned.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/mlx/mlx_engine.hpp"
#include "json/json.hpp"
#include "support/gateway_fixture.hpp"
#include "support/port_block.hpp"
#include "support/wait_until.hpp"

namespace zv::engine::mlx {
namespace {

// A set-up view the test sets.
class ScriptedSetup final : public MlxSetup {
 public:
  // The answer to every status call, whatever directory or model is asked about. Tests change it
  // between requests to move the set-up from one state to the next without touching the disk.
  SetupView view;
  // False stands for a scan of installed models that has not ended yet, which changes how a start
  // is refused while the view says the model isn't set up.
  bool finished = true;
  SetupView status(const std::filesystem::path&, const models::MlxModelSpec&) override { return view; }
  bool detection_finished() override { return finished; }
};

// Runs the gateway with the MLX engine wired to a scripted set-up. The fixture and the engine
// share that object, so a change a test makes to it shows in the next request.
class MlxRoutesTest : public testing::GatewayFixture {
 protected:
  // The engine has to be wired into the config before start() takes the config over by move. The
  // manager is kept so that a test can look at an instance's child process directly.
  void SetUp() override {
    context::GatewayConfig config;
    MlxEngineOptions options;
    options.port_block_start = block_.first;
    options.setup = setup_;
    // With a zero tick no supervisor runs in the background, so what the routes report comes from
    // the requests alone.
    options.supervisor_tick = std::chrono::seconds(0);
    manager_ = wire_mlx_engine(config, options);
    start(std::move(config));
  }

  testing::Headers auth() { return {{"x-api-key", key()}}; }

  testing::PortBlock block_;
  std::shared_ptr<ScriptedSetup> setup_ = std::make_shared<ScriptedSetup>();
  std::shared_ptr<MlxServerManager> manager_;
  const std::string id_ = "gemma-4-26b-a4b-qat-4bit";
};

// The rows fix which check wins when several would fail. A start with neither model_id nor key
// gets 400, so the query is checked before the key; with a model_id but no key it gets 401; an
// unknown model gets 404 only once the key is accepted.
TEST_F(MlxRoutesTest, RefusalsInOrder) {
  struct Case {
    std::string method;
    std::string target;
    bool with_key;
    unsigned status;
    std::string body;  // empty: not compared
  };
  // The status and model-list routes need no query, so their first refusal is the missing key.
  const std::vector<Case> cases = {
      {"POST", "/api/mlx/server/start", false, 400, ""},
      {"POST", "/api/mlx/server/stop", false, 400, ""},
      {"GET", "/api/mlx/cache-stats", false, 400, ""},
      {"POST", "/api/mlx/server/start?model_id=" + id_, false, 401, ""},
      {"GET", "/api/mlx/server/status", false, 401, ""},
      {"GET", "/api/mlx/server/status/all", false, 401, ""},
      {"GET", "/api/mlx/models", false, 401, ""},
      {"POST", "/api/mlx/server/start?model_id=nope", true, 404,
       R"({"error":"'nope' is not a real MLX catalog entry"})"},
      {"POST", "/api/mlx/server/stop?model_id=nope", true, 404,
       R"({"error":"'nope' is not a real MLX catalog entry"})"},
      {"GET", "/api/mlx/cache-stats?model_id=nope", true, 404, R"({"error":"'nope' is not a real MLX catalog entry"})"},
  };
  for (const auto& c : cases) {
    const auto reply = send(c.method, c.target, c.with_key ? auth() : testing::Headers{});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    // For a missing key only the error type is looked for, not the whole body.
    if (c.status == 401) {
      EXPECT_NE(reply.body.find("authentication_error"), std::string::npos);
    }
  }
  // The thinking pin: the query first, then the body, then the model.
  EXPECT_EQ(send("POST", "/api/mlx/thinking-pin", {}, R"({"preserve_thinking_in_history":true})").status, 400u);
  // The body parses as JSON but lacks the field. That gets the same "Invalid JSON body" prefix as
  // a syntax error would suggest, so the test also checks that the text names the field.
  const auto no_field = send("POST", "/api/mlx/thinking-pin?model_id=" + id_, auth(), R"({"other":1})");
  EXPECT_EQ(no_field.status, 400u);
  EXPECT_NE(no_field.body.find("Invalid JSON body: "), std::string::npos) << no_field.body;
  EXPECT_NE(no_field.body.find("preserve_thinking_in_history"), std::string::npos) << no_field.body;
  // Saving the pin needs neither an installed model nor a running one; restart_required is false
  // because nothing is loaded.
  const auto pinned =
      send("POST", "/api/mlx/thinking-pin?model_id=" + id_, auth(), R"({"preserve_thinking_in_history":false})");
  ASSERT_EQ(pinned.status, 200u);
  EXPECT_EQ(
      pinned.body,
      R"({"note":"Saved and re-written to disk — will take effect the next time this model is loaded.","preserve_thinking_in_history":false,"restart_required":false})");

  // Set-up states.
  const auto start = "/api/mlx/server/start?model_id=" + id_;
  // A running step is refused with 409 before the other set-up checks. The same request goes out
  // twice, once for the text and once for the status, which works because a refused start changes
  // nothing.
  setup_->view.step = "downloading_model";
  EXPECT_EQ(send("POST", start, auth()).body,
            R"({"error":"Setup is still in progress — wait for it to finish (or fail) before loading the model."})");
  EXPECT_EQ(send("POST", start, auth()).status, 409u);
  setup_->view.step = "idle";
  // An idle view proves nothing until detection has ended, so the refusal is 412 with a text that
  // allows for both cases. Once finished is true again, the same view gives the definite "isn't
  // set up".
  setup_->finished = false;
  auto reply = send("POST", start, auth());
  EXPECT_EQ(reply.status, 412u);
  EXPECT_EQ(
      reply.body,
      R"({"error":"This model isn't set up yet, or Zorvane is still checking installed models — try again in a moment."})");
  setup_->finished = true;
  EXPECT_EQ(send("POST", start, auth()).body, R"({"error":"This model isn't set up — run Set up first."})");
  // Sizes are shown in decimal units: 500,000,000 bytes read as 500 MB and 2,000,000,000 as 2.0
  // GB. Bytes already on disk turn "isn't set up" into "incomplete".
  setup_->view.bytes_downloaded = 500'000'000;
  setup_->view.bytes_total = 2'000'000'000;
  EXPECT_EQ(send("POST", start, auth()).body,
            R"({"error":"Download incomplete — 500 MB of 2.0 GB on disk. Run Set up to finish it."})");

  // Nothing started: the stopped record, an empty list, a stop with nothing to stop.
  EXPECT_EQ(
      send("GET", "/api/mlx/server/status", auth()).body,
      R"({"state":"stopped","error":null,"model_id":null,"drafter_engaged":null,"drafter_reason":null,"load_generation":0,"dispatches_since_load":0,"mlx_vlm_port":null,"voduredova":null})");
  // The list is still empty, so none of the refused starts above left an instance behind.
  EXPECT_EQ(send("GET", "/api/mlx/server/status/all", auth()).body, "[]");
  // A stop is idempotent: it answers true although no server was running.
  EXPECT_EQ(send("POST", "/api/mlx/server/stop?model_id=" + id_, auth()).body, R"({"stopped":true})");
  EXPECT_EQ(send("GET", "/api/mlx/cache-stats?model_id=" + id_, auth()).body, R"({"running":false})");
}

TEST_F(MlxRoutesTest, ThisLinuxMachineRefusesEveryMlxStartBeforeSpawning) {
  // A finished set-up passes every check made within the request, so the route answers 202. The
  // machine check comes afterwards, which is why the failure has to be polled for.
  setup_->view.step = "done";
  ASSERT_EQ(send("POST", "/api/mlx/server/start?model_id=" + id_, auth()).status, 202u);
  json::Value status;
  ASSERT_TRUE(testing::wait_until([&] {
    status = json::parse(send("GET", "/api/mlx/server/status/all", auth()).body).value();
    // The list can still be empty on an early poll, so that is tested before the first entry is
    // read. The last answer stays in status for the checks below.
    return !status.empty() && status[0]["state"] == "failed";
  }));
  EXPECT_EQ(status[0]["error"],
            "This machine isn't Apple Silicon — MLX (the engine these models run on) is Mac-only and won't work "
            "here.");
  // A start that fails before the model runs does not count as a load.
  EXPECT_EQ(status[0]["load_generation"], 0);
  // Pid 0 means the instance holds no child process.
  EXPECT_EQ(manager_->find_instance(id_)->child_slot()->pid(), 0);
  for (const auto& e : ctx().log->list())
    EXPECT_EQ(e.summary.find("Starting the local model server"), std::string::npos);
}

TEST_F(MlxRoutesTest, TheThinkingPinRewritesTheTemplateOfAnInstalledModelOnly) {
  const auto& spec = *models::mlx_catalog::find_spec("qwen3.6-35b-a3b-mxfp4");
  // Only a model with a pinned template can show the rewrite; without one the rest of the test
  // would prove nothing.
  ASSERT_NE(spec.pinned_chat_template, nullptr);
  const auto weights = model_dir(ctx().app_data_dir / "python-env", spec);
  const auto pin = [&] {
    return send("POST", "/api/mlx/thinking-pin?model_id=" + spec.id, auth(),
                R"({"preserve_thinking_in_history":true})");
  };
  ASSERT_EQ(pin().status, 200u);  // no template on disk: nothing written, nothing logged
  // The pin must not create the model's directory, which could pass for an installation. The
  // choice itself is stored all the same, as the state check below shows.
  EXPECT_FALSE(std::filesystem::exists(weights));
  EXPECT_TRUE(log_lines_with("mlx_provision").empty());
  EXPECT_TRUE(ctx().state->mlx_preserve_thinking_in_history(spec.id));

  // An installed template goes through the pinned-template writer: its stock copy is kept, and this one, unlike
  // the stock the pin was verified against, is left as it is.
  std::filesystem::create_directories(weights);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the request reads it.
  std::ofstream(weights / "chat_template.jinja") << "{{ messages }}";
  ASSERT_EQ(pin().status, 200u);
  std::ifstream backup(weights / "chat_template.jinja.zorvane_stock_backup");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(backup), {}), "{{ messages }}");
  const auto lines = log_lines_with("mlx_provision");
  // The first pin logged nothing, so this single line belongs to the second.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].summary.starts_with(spec.display_name + "'s real chat_template.jinja (sha256="))
      << lines[0].summary;
}

}  // namespace
}  // namespace zv::engine::mlx
