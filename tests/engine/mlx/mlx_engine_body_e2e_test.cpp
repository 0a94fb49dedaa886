// What the real MLX engine (the CPU build with the tiny model) receives from the gateway, recorded by a relay
// between them: the model path, the model's sampling defaults, usage asked for in a stream, and the grounding
// note's MLX wording byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "compaction/recording_proxy.hpp"
#include "endpoints/endpoints.hpp"
#include "engine/mlx/apple_machine.hpp"
#include "engine/mlx/mlx_engine.hpp"
#include "json/json.hpp"
#include "road/grounding_note.hpp"
#include "support/file_text.hpp"
#include "support/gateway_fixture.hpp"
#include "support/port_block.hpp"
#include "support/wait_until.hpp"

namespace zv::engine::mlx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kShare = "/usr/local/share/zorvane-mlx";

const models::MlxModelSpec& tiny_row() {
  return *models::mlx_catalog::find_spec("prism-ml-ternary-bonsai-27b-mlx-2bit");
}

// The environment's interpreter as the launch finds it: notes the port the gateway gave it and runs the real
// engine on the relayed port instead.
constexpr const char* kMovedInterpreter = R"SH(#!/bin/bash
args=("$@")
for i in "${!args[@]}"; do
  if [ "${args[$i]}" = "--port" ]; then
    echo "${args[$((i + 1))]}" > "@FRONT@"
    args[$((i + 1))]=@ENGINE_PORT@
  fi
done
exec "@PYTHON@" "${args[@]}"
)SH";

std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), value);
  }
  return text;
}

class RealMlxEngineBodyTest : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    if (!fs::exists(kShare / "venv" / "bin" / "python")) GTEST_SKIP() << "no MLX environment installed";
    const auto base = dir_.path / "data" / "python-env";
    const auto venv = venv_path(base, tiny_row());
    fs::create_directories(venv / "bin");
    fs::create_directory_symlink(kShare / "venv" / "lib", venv / "lib");
    fs::create_symlink(kShare / "venv" / "pyvenv.cfg", venv / "pyvenv.cfg");
    std::ofstream(venv / "bin" / "python")
        << filled(kMovedInterpreter, {{"@FRONT@", front_file().string()},
                                      {"@ENGINE_PORT@", std::to_string(engine_port())},
                                      {"@PYTHON@", (kShare / "venv" / "bin" / "python").string()}});
    fs::permissions(venv / "bin" / "python", fs::perms::owner_all);
    fs::create_directories(dir_.path / "data" / "models");
    fs::copy(kShare / "tiny-model-brief", model_dir(base, tiny_row()));
    context::GatewayConfig config;
    config.clock = system_clock();
    config.services.machine = std::make_shared<testing::AppleSiliconMachine>();
    MlxEngineOptions options;
    options.port_block_start = block_.first;
    options.launch.readiness.poll_interval = 100ms;
    options.supervisor_tick = 0s;
    (void)wire_mlx_engine(config, options);
    extra_routes_.push_back(endpoints::client_endpoint_routes());
    start(std::move(config));
  }

  void TearDown() override {
    if (runtime_) (void)send("POST", "/api/mlx/server/stop?model_id=" + tiny_row().id, auth());
    GatewayFixture::TearDown();
    relay_.stop_listening();
  }

  fs::path front_file() const { return dir_.path / "front-port"; }
  std::uint16_t engine_port() const { return static_cast<std::uint16_t>(block_.first + 16); }
  testing::Headers auth() { return {{"x-api-key", key()}, {"content-type", "application/json"}}; }

  bool start_model() {
    EXPECT_EQ(send("POST", "/api/mlx/server/start?model_id=" + tiny_row().id, auth()).status, 202u);
    if (!testing::wait_until([&] { return fs::exists(front_file()) && fs::file_size(front_file()) > 0; }, 60s)) {
      return false;
    }
    std::string front;
    std::ifstream(front_file()) >> front;
    relay_.listen(static_cast<std::uint16_t>(std::stoi(front)));
    json::Value status;
    testing::wait_until(
        [&] {
          status = json::parse(send("GET", "/api/mlx/server/status?model_id=" + tiny_row().id, auth()).body).value();
          return status["state"] != "starting";
        },
        180s);
    EXPECT_EQ(status["state"], "running") << json::dump(status);
    return status["state"] == "running";
  }

  // Puts a chat template of llama.cpp's source in the model's place, where the engine reads it; false when the
  // template is not installed.
  bool use_chat_template(const std::string& name) {
    const fs::path installed = fs::path("/usr/local/share/zorvane-llama/templates") / name;
    if (!fs::exists(installed)) return false;
    const fs::path model = model_dir(dir_.path / "data" / "python-env", tiny_row());
    const std::string chat_template = testing::read_file(installed);
    std::ofstream(model / "chat_template.jinja", std::ios::trunc) << chat_template;
    json::Value tokenizer_config = json::parse(testing::read_file(model / "tokenizer_config.json")).value();
    tokenizer_config["chat_template"] = chat_template;
    std::ofstream(model / "tokenizer_config.json", std::ios::trunc) << json::dump(tokenizer_config);
    return true;
  }

  std::vector<json::Value> chat_bodies() {
    std::vector<json::Value> out;
    for (auto& request : relay_.requests()) {
      if (request.target == "/v1/chat/completions") out.push_back(json::parse(request.body).value());
    }
    return out;
  }

  testing::PortBlock block_;
  testing::RecordingProxy relay_{engine_port()};
};

TEST_F(RealMlxEngineBodyTest, TheEngineBodyCarriesTheModelsDefaultsUsageAndTheMlxNote) {
  ASSERT_TRUE(start_model());
  const std::size_t warm_up = chat_bodies().size();
  const std::string system = "You are a careful coding agent.";
  json::Value request = {
      {"model", tiny_row().claude_alias},
      {"max_tokens", 4},
      {"stream", true},
      {"system", system},
      {"tools", json::Value::array({{{"name", "Read"},
                                     {"description", "Reads a file"},
                                     {"input_schema", {{"type", "object"}, {"properties", json::Value::object()}}}}})},
      {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}};
  const auto reply = send("POST", "/v1/messages", auth(), json::dump(request));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_NE(reply.body.find("event: message_stop"), std::string::npos) << reply.body;

  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), warm_up + 1);
  const json::Value& body = bodies.back();
  const auto& sampling = *tiny_row().default_sampling;
  EXPECT_EQ(body["model"], "models/" + tiny_row().dir_name);
  EXPECT_EQ(body["stream_options"], (json::Value{{"include_usage", true}}));
  EXPECT_EQ(body["temperature"], sampling.temperature);
  EXPECT_EQ(body["top_p"], sampling.top_p);
  EXPECT_EQ(body["top_k"], sampling.top_k);
  EXPECT_EQ(body.contains("min_p"), sampling.min_p.has_value());
  const auto window = models::mlx_catalog::model_row(tiny_row()).context_length.value_or(8192);
  const std::string note =
      road::seg0_note_text("an agentic coding tool", "models/" + tiny_row().dir_name, window, true, false, false);
  EXPECT_TRUE(
      note.ends_with("out of uncertainty about running out of room.]\n\n[ZORVANE TOOL-USE CONVENTIONS: "
                     "You are operating inside an agentic coding tool. Follow its conventions strictly: always "
                     "use the provided tools (e.g. Read/Edit/Bash) instead of guessing file contents or writing "
                     "freeform code blocks; if a Read-then-Edit tool pair is available, you MUST call Read on a "
                     "file before calling Edit on it; keep prose responses terse (1-2 sentences max) and prefer "
                     "taking action directly over describing what you would do or asking for confirmation on "
                     "routine steps.]"));
  ASSERT_EQ(body["messages"][0]["role"], "system") << json::dump(body);
  EXPECT_EQ(body["messages"][0]["content"], system + "\n\n" + note) << json::dump(body["messages"][0]);
}

// The engine renders a conversation with the model's chat template in Python, where a template of the Qwen3 family
// fails on a turn whose content is null. A turn of the model's that holds calls and no text is sent so (as to
// llama-server), and the engine reads that content as "" before it renders: the turn renders, on the Anthropic route
// and on codex's.
TEST_F(RealMlxEngineBodyTest, AToolCallTurnWithoutTextRendersWithAQwen3Template) {
  if (!use_chat_template("Qwen-Qwen3-0.6B.jinja")) GTEST_SKIP() << "Qwen3's template is not installed (install-deps)";
  ASSERT_TRUE(start_model());

  const std::string tools = R"([{"name":"Read","description":"Reads a file","input_schema":{"type":"object"}}])";
  const auto anthropic =
      send("POST", "/v1/messages", auth(),
           R"({"model":")" + tiny_row().claude_alias + R"(","max_tokens":4,"tools":)" + tools +
               R"(,"messages":[{"role":"user","content":"read a"},)"
               R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"path":"a"}}]},)"
               R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"A"}]}]})");
  EXPECT_EQ(anthropic.status, 200u) << anthropic.body;
  const auto codex = send("POST", "/v1/responses", auth(),
                          R"({"model":"models/)" + tiny_row().dir_name +
                              R"(","max_output_tokens":4,"input":[)"
                              R"({"type":"message","role":"user","content":[{"type":"input_text","text":"read a"}]},)"
                              R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":""}]},)"
                              R"({"type":"function_call","call_id":"t1","name":"Read","arguments":"{\"path\":\"a\"}"},)"
                              R"({"type":"function_call_output","call_id":"t1","output":"A"}],)"
                              R"("tools":[{"type":"function","name":"Read","parameters":{"type":"object"}}]})");
  EXPECT_EQ(codex.status, 200u) << codex.body;
  // Each request's turn of calls is one message, and no empty turn of the model's is sent beside it.
  std::size_t calls_without_text = 0;
  std::size_t empty_turns = 0;
  for (const json::Value& body : chat_bodies()) {
    for (const json::Value& message : body["messages"]) {
      if (message.contains("tool_calls") && message["content"].is_null()) ++calls_without_text;
      if (!message.contains("tool_calls") && message["content"] == "") ++empty_turns;
    }
  }
  EXPECT_EQ(calls_without_text, 2u);
  EXPECT_EQ(empty_turns, 0u);
}

// The engine renders Gemma 4's template in Python, where a tool message among a call's results that answers none of
// the calls fails the render ("can only concatenate str (not NoneType)") and one after the model's answer is left
// out. A result that answers no outstanding call (one of the calls of the model's turn right before it, not answered
// yet) is sent as words of the user's turn: the request is answered, and the tool's output is in the engine's prompt
// (a longer output makes a longer prompt), on the Anthropic route and the chat route.
TEST_F(RealMlxEngineBodyTest, AResultThatAnswersNoCallRendersWithAGemma4Template) {
  if (!use_chat_template("google-gemma-4-31B-it.jinja")) GTEST_SKIP() << "Gemma 4's template is not installed";
  ASSERT_TRUE(start_model());

  const std::string tools = R"([{"name":"Read","description":"Reads a file","input_schema":{"type":"object"}}])";
  const std::string anthropic_call =
      R"({"role":"user","content":"read a"},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"path":"a"}}]})";
  const auto anthropic = [&](const std::string& messages) {
    return send("POST", "/v1/messages", auth(),
                R"({"model":")" + tiny_row().claude_alias + R"(","max_tokens":4,"tools":)" + tools +
                    R"(,"messages":[)" + messages + "]}");
  };
  const auto chat = [&](const std::string& messages) {
    return send("POST", "/v1/chat/completions", auth(),
                R"({"model":"models/)" + tiny_row().dir_name + R"(","max_tokens":4,"messages":[)" + messages +
                    R"(],"tools":[{"type":"function","function":{"name":"Read","parameters":{"type":"object"}}}]})");
  };
  struct Case {
    const char* shape;
    std::function<testing::Reply(const std::string&)> send;
    std::string messages;  // with OUTPUT where the tool's output stands
  };
  const Case cases[] = {
      {"beside the result of a call", anthropic,
       anthropic_call + R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"A"},)"
                        R"({"type":"tool_result","tool_use_id":"toolu_9","content":"OUTPUT"}]})"},
      {"after the model's answer", anthropic,
       anthropic_call + R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"A"}]},)"
                        R"({"role":"assistant","content":"It says A."},)"
                        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"OUTPUT"}]})"},
      {"the first answer to an earlier round's call, after the next round's calls", anthropic,
       anthropic_call +
           R"(,{"role":"user","content":"read b first"},)"
           R"({"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"Read","input":{"path":"b"}}]},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"B"},)"
           R"({"type":"tool_result","tool_use_id":"t1","content":"OUTPUT"}]})"},
      {"the first answer to a call, after the model's text reply, on the chat route", chat,
       R"({"role":"user","content":"read a"},{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"t1","type":"function","function":{"name":"Read","arguments":"{\"path\":\"a\"}"}}]},)"
       R"({"role":"user","content":"go on"},{"role":"assistant","content":"I am waiting for the file."},)"
       R"({"role":"tool","tool_call_id":"t1","content":"OUTPUT"})"},
      {"an orphan tool message after a call's result on the chat route", chat,
       R"({"role":"user","content":"read a"},{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"t1","type":"function","function":{"name":"Read","arguments":"{\"path\":\"a\"}"}}]},)"
       R"({"role":"tool","tool_call_id":"t1","content":"A"},{"role":"tool","tool_call_id":"call_9","content":"OUTPUT"})"},
  };
  // The prompt's length in tokens, as the engine counted it, with `output` as the tool's output.
  const auto prompt_tokens = [](const Case& c, const std::string& output) -> std::uint64_t {
    std::string messages = c.messages;
    messages.replace(messages.find("OUTPUT"), 6, output);
    const testing::Reply reply = c.send(messages);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    const auto body = json::parse(reply.body);
    if (!body.ok()) return 0;
    const json::Value usage = body->value("usage", json::Value::object());
    return usage.value("input_tokens", usage.value("prompt_tokens", std::uint64_t{0}));
  };
  const std::string longer = "tangerine " + std::string(400, 'q');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const std::uint64_t short_prompt = prompt_tokens(c, "tangerine");
    EXPECT_GT(short_prompt, 0u);
    EXPECT_GT(prompt_tokens(c, longer), short_prompt + 20);
  }
}

}  // namespace
}  // namespace zv::engine::mlx
