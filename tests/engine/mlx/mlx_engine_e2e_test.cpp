// The real MLX engine (the CPU build of MLX with the tiny random-weight model) placed where a built-in MLX catalog
// row expects its environment and weights, on a machine that says it is Apple silicon: start through the route,
// running with its load report, the engine port closed to callers without the launch's key, client requests in
// the three protocols answered by the engine, stop, and the shutdown kill; and the starts that end before the
// engine is spawned.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "endpoints/endpoints.hpp"
#include "engine/loopback_http.hpp"
#include "engine/mlx/apple_machine.hpp"
#include "engine/mlx/mlx_engine.hpp"
#include "json/json.hpp"
#include "platform/process_table.hpp"
#include "support/gateway_fixture.hpp"
#include "support/json_text.hpp"
#include "support/port_block.hpp"
#include "support/wait_until.hpp"

namespace zv::engine::mlx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kShare = "/usr/local/share/zorvane-mlx";

// A primary row without a drafter.
const models::MlxModelSpec& tiny_row() {
  return *models::mlx_catalog::find_spec("prism-ml-ternary-bonsai-27b-mlx-2bit");
}

class RealMlxEngineTest : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    if (!fs::exists(kShare / "venv" / "bin" / "python")) GTEST_SKIP() << "no MLX environment installed";
    const auto data = dir_.path / "data";
    const auto base = data / "python-env";
    fs::create_directories(base);
    fs::create_directory_symlink(kShare / "venv", venv_path(base, tiny_row()));
    fs::create_directories(data / "models");
    fs::copy(kShare / "tiny-model-brief", model_dir(base, tiny_row()));
    context::GatewayConfig config;
    config.clock = system_clock();  // the real engine loads on real time
    config.services.machine = std::make_shared<testing::AppleSiliconMachine>();
    MlxEngineOptions options;
    options.port_block_start = block_.first;
    options.launch.readiness.poll_interval = 100ms;
    options.supervisor_tick = 0s;
    manager_ = wire_mlx_engine(config, options);
    killer_ = config.child_killers.engine_children;
    extra_routes_.push_back(endpoints::client_endpoint_routes());
    start(std::move(config));
  }

  testing::Headers auth() { return {{"x-api-key", key()}}; }
  json::Value get_json(const std::string& target) { return json::parse(send("GET", target, auth()).body).value(); }
  testing::Reply post(const std::string& path, const std::string& body) { return send("POST", path, auth(), body); }

  // The engine loads on real time: waits until the model's status leaves `states`.
  json::Value wait_for_state_other_than(const std::vector<std::string>& states) {
    json::Value status;
    testing::wait_until(
        [&] {
          auto all = get_json("/api/mlx/server/status/all");
          if (all.empty()) return false;
          status = all[0];
          return std::ranges::find(states, status["state"].get<std::string>()) == states.end();
        },
        180s);
    return status;
  }

  bool start_model() {
    const auto accepted = send("POST", "/api/mlx/server/start?model_id=" + tiny_row().id, auth());
    EXPECT_EQ(accepted.status, 202u) << accepted.body;
    EXPECT_EQ(accepted.body, R"({"started":true})");
    const auto status = wait_for_state_other_than({"stopped", "starting"});
    EXPECT_EQ(status["state"], "running") << json::dump(status) << "\n" << live_log();
    return status["state"] == "running";
  }

  std::string live_log() {
    std::string out;
    for (const auto& e : ctx().log->list()) out += e.category + " " + e.status + " " + e.summary + "\n";
    return out;
  }

  pid_t engine_pid() { return manager_->find_instance(tiny_row().id)->child_slot()->pid(); }

  testing::PortBlock block_;
  std::shared_ptr<MlxServerManager> manager_;
  std::function<void()> killer_;
};

TEST_F(RealMlxEngineTest, StartRunningReportKeyClientsStopAndShutdownKill) {
  ASSERT_TRUE(start_model());
  // The single-status answer keeps the record's own member order.
  const auto single = send("GET", "/api/mlx/server/status", auth()).body;
  EXPECT_TRUE(single.starts_with(R"({"state":"running","error":null,"model_id":")")) << single;
  auto status = get_json("/api/mlx/server/status");
  EXPECT_EQ(status["mlx_vlm_port"], block_.first);
  EXPECT_EQ(status["load_generation"], 1);
  EXPECT_EQ(status["drafter_engaged"], nullptr);
  EXPECT_EQ(status["drafter_reason"], "not_declared");
  const auto report = status["voduredova"];
  EXPECT_EQ(report["path"], "plain") << json::dump(status);
  EXPECT_EQ(report["off_reason"], "not_declared");
  EXPECT_EQ(report["engine_pin"], "0.6.17");
  EXPECT_EQ(report["patches"]["qwen35"]["matched"], false);
  EXPECT_EQ(report["patches"]["gemma4"]["matched"], false);
  EXPECT_EQ(report["dflash_runtime_engaged"], nullptr);

  // The engine answers its health probe to anyone, everything else only to the launch's key, which is never on
  // its command line.
  const pid_t pid = engine_pid();
  const auto key = manager_->find_instance(tiny_row().id)->api_key();
  const auto command = platform::pid_command_line(pid).value_or("");
  EXPECT_NE(command.find("zorvane_mlx_launcher.py --model models/" + tiny_row().dir_name), std::string::npos)
      << command;
  EXPECT_EQ(command.find(key), std::string::npos);
  EXPECT_EQ(testing::send_request(block_.first, "GET", "/health").status, 200u);
  EXPECT_EQ(testing::send_request(block_.first, "GET", "/v1/models").status, 401u);
  EXPECT_EQ(testing::send_request(block_.first, "GET", "/v1/models", {{"authorization", "Bearer " + key}}).status,
            200u);
  const auto stats = get_json("/api/mlx/cache-stats?model_id=" + tiny_row().id);
  EXPECT_EQ(stats["running"], true);
  EXPECT_EQ(stats["reachable"], true) << json::dump(stats);

  // The three client protocols, answered by the engine with its own usage figures.
  auto messages = post("/v1/messages", R"({"model":")" + tiny_row().claude_alias +
                                           R"(","max_tokens":4,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(messages.status, 200u) << messages.body << "\n" << live_log();
  auto message = json::parse(messages.body).value();
  EXPECT_EQ(message["type"], "message");
  EXPECT_GT(message["usage"]["input_tokens"].get<std::uint64_t>(), 0u) << messages.body;
  EXPECT_GT(message["usage"]["output_tokens"].get<std::uint64_t>(), 0u) << messages.body;
  auto messages_stream =
      post("/v1/messages", R"({"model":")" + tiny_row().claude_alias +
                               R"(","max_tokens":4,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(messages_stream.status, 200u);
  EXPECT_NE(messages_stream.body.find("event: message_stop"), std::string::npos) << messages_stream.body;

  const std::string native = "models/" + tiny_row().dir_name;
  auto chat = post("/v1/chat/completions",
                   R"({"model":")" + native + R"(","max_tokens":4,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(chat.status, 200u) << chat.body;
  auto completion = json::parse(chat.body).value();
  EXPECT_EQ(completion["object"], "chat.completion");
  EXPECT_GT(completion["usage"]["prompt_tokens"].get<std::uint64_t>(), 0u);
  auto chat_stream =
      post("/v1/chat/completions", R"({"model":")" + native +
                                       R"(","max_tokens":4,"stream":true,"stream_options":{"include_usage":true},
                                                      "messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(chat_stream.status, 200u);
  EXPECT_NE(chat_stream.body.find("data: [DONE]"), std::string::npos) << chat_stream.body;

  auto responses = post("/v1/responses", R"({"model":")" + native + R"(","max_output_tokens":4,"input":"hi"})");
  ASSERT_EQ(responses.status, 200u) << responses.body;
  auto response = json::parse(responses.body).value();
  EXPECT_EQ(response["object"], "response");
  EXPECT_GT(response["usage"]["input_tokens"].get<std::uint64_t>(), 0u);
  auto responses_stream =
      post("/v1/responses", R"({"model":")" + native + R"(","max_output_tokens":4,"stream":true,"input":"hi"})");
  ASSERT_EQ(responses_stream.status, 200u);
  auto events = testing::sse_data_events(responses_stream.body);
  ASSERT_FALSE(events.empty());
  const auto ending = events.back()["type"].get<std::string>();
  EXPECT_TRUE(ending == "response.completed" || ending == "response.incomplete") << responses_stream.body;
  EXPECT_GE(get_json("/api/mlx/server/status")["dispatches_since_load"].get<std::uint64_t>(), 1u);

  // A second start while one runs is ignored.
  EXPECT_EQ(send("POST", "/api/mlx/server/start?model_id=" + tiny_row().id, auth()).status, 202u);
  const auto ignored = "Start requested for '" + tiny_row().id + "' while it is already running \u2014 ignored.";
  EXPECT_TRUE(testing::wait_until([&] { return live_log().find(ignored) != std::string::npos; }));
  EXPECT_EQ(engine_pid(), pid);

  // Stop: nothing left running; the instance keeps its port and load count.
  EXPECT_EQ(send("POST", "/api/mlx/server/stop?model_id=" + tiny_row().id, auth()).body, R"({"stopped":true})");
  EXPECT_NE(::kill(pid, 0), 0);
  auto all = get_json("/api/mlx/server/status/all");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["state"], "stopped");
  EXPECT_EQ(all[0]["model_id"], nullptr);
  EXPECT_EQ(all[0]["mlx_vlm_port"], block_.first);
  EXPECT_EQ(all[0]["pinned"], false);
  EXPECT_EQ(get_json("/api/mlx/models")["models"].size(), 0u);

  // Running again, then the kill the signal task runs at SIGTERM leaves no engine behind.
  ASSERT_TRUE(start_model());
  const pid_t last = engine_pid();
  killer_();
  EXPECT_TRUE(testing::wait_until([&] {
    (void)get_json("/api/mlx/server/status/all");  // reaps the killed child
    return ::kill(last, 0) != 0;
  }));
}

// An installation that lost its weights' config.json is refused by the start, naming the weights directory, and
// nothing is spawned.
TEST_F(RealMlxEngineTest, WeightsWithoutTheirConfigAreRefusedBeforeSpawning) {
  const auto weights = model_dir(ctx().app_data_dir / "python-env", tiny_row());
  fs::remove(weights / "config.json");
  ASSERT_EQ(send("POST", "/api/mlx/server/start?model_id=" + tiny_row().id, auth()).status, 202u);
  const auto status = wait_for_state_other_than({"stopped", "starting"});
  const auto refusal = "Can't start '" + tiny_row().id + "' yet \u2014 the model weights aren't downloaded yet (" +
                       weights.string() + ")";
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["error"], refusal) << live_log();
  EXPECT_EQ(status["load_generation"], 0);
  EXPECT_EQ(engine_pid(), 0);
  EXPECT_NE(live_log().find("mlx_server error " + refusal), std::string::npos) << live_log();
  EXPECT_EQ(live_log().find("Starting the local model server"), std::string::npos) << live_log();
}

// A launcher or patch file that cannot be written ends the start with the writer's text, before anything is
// spawned, and leaves no temporary file behind.
TEST_F(RealMlxEngineTest, AScriptThatCannotBeWrittenFailsTheStartAndLeavesNoTemporaryFile) {
  const auto base = ctx().app_data_dir / "python-env";
  const auto launcher = base / "zorvane_mlx_launcher.py";
  const auto patch = base / "mlx_qwen35_patches" / "zorvane_qwen35_apply.py";
  const auto temporary = patch.string() + ".tmp-" + std::to_string(::getpid()) + "-";
  struct Case {
    fs::path blocked;  // a directory where the file goes
    std::string prefix, suffix;
  };
  const std::vector<Case> cases = {
      {launcher, "couldn't write the launcher to " + launcher.string() + ": Is a directory", ""},
      {patch, "couldn't move " + temporary, " into place at " + patch.string() + ": Is a directory"},
  };
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    fs::create_directories(c.blocked / "inside");
    ASSERT_EQ(send("POST", "/api/mlx/server/start?model_id=" + tiny_row().id, auth()).status, 202u);
    json::Value status;
    ASSERT_TRUE(testing::wait_until([&] {
      const auto all = get_json("/api/mlx/server/status/all");
      if (all.empty()) return false;
      status = all[0];
      return status["load_generation"] == generation + 1 && status["state"] == "failed";
    })) << json::dump(status);
    ++generation;
    const auto error = status["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(c.prefix) && error.ends_with(c.suffix)) << error;
    EXPECT_NE(live_log().find("Failed to start the local model server: " + error), std::string::npos);
    EXPECT_EQ(engine_pid(), 0);
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    fs::remove_all(c.blocked);
  }
}

}  // namespace
}  // namespace zv::engine::mlx
