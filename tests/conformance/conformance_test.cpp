// The official client SDKs (installed under tests/conformance/node_modules by the set-up) call an in-process
// gateway over real HTTP; each SDK test file runs under Node's test runner and must pass as a whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "compaction/recording_proxy.hpp"
#include "endpoints/endpoints.hpp"
#include "engine/mlx/apple_machine.hpp"
#include "engine/mlx/mlx_engine.hpp"
#include "json/json.hpp"
#include "support/gateway_fixture.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/port_block.hpp"
#include "support/program_run.hpp"
#include "support/wait_until.hpp"

namespace zv::testing {
namespace {

const std::filesystem::path kConformanceDir = ZV_CONFORMANCE_DIR;

class SdkConformance : public GatewayFixture {
 protected:
  void SetUp() override {
    extra_routes_.push_back(endpoints::client_endpoint_routes());
    GatewayFixture::SetUp();
  }

  ProgramRun run_sdk_tests(const std::string& file) {
    return run_program({"node", "--test", "--test-reporter=tap", (kConformanceDir / file).string()},
                       {"ZV_BASE_URL=http://127.0.0.1:" + std::to_string(port_), "ZV_API_KEY=" + key()});
  }
};

TEST_F(SdkConformance, ModelListing) {
  ASSERT_TRUE(std::filesystem::exists(kConformanceDir / "node_modules" / "openai"))
      << "the SDKs are not installed: run scripts/install-deps";
  const auto run = run_sdk_tests("models.test.mjs");
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// A reply the tiny model cannot write: a request whose input carries `asks` gets these reasoning fragments and then
// these pieces of answer text, one engine chunk each.
struct ScriptedReply {
  std::string asks;
  std::vector<std::string> reasoning;
  std::vector<std::string> text;
};

const std::vector<ScriptedReply> kScriptedReplies = {
    {"Scripted reply: say hello.", {}, {"Hello", ", world", "."}},
    {"Scripted reply: think, then greet.", {"The user", " wants a greeting", "."}, {"Hi", " there."}},
};

// The reply as the engine streams it.
std::string engine_stream(const ScriptedReply& reply) {
  std::string stream;
  auto chunk = [&](const char* member, const std::string& piece, bool last) {
    json::Value choice{{"delta", json::Value{{member, piece}}}, {"index", 0}};
    if (last) choice["finish_reason"] = "stop";
    stream += "data: " + json::dump(json::Value{{"choices", json::Value::array({choice})}}) + "\n\n";
  };
  for (const auto& piece : reply.reasoning) chunk("reasoning_content", piece, false);
  for (std::size_t i = 0; i < reply.text.size(); ++i) chunk("content", reply.text[i], i + 1 == reply.text.size());
  return stream + "data: [DONE]\n\n";
}

// The replies as the SDK tests read them from their environment.
std::string scripted_replies_json() {
  json::Value all = json::Value::array();
  for (const auto& reply : kScriptedReplies) {
    all.push_back(json::Value{{"asks", reply.asks}, {"reasoning", reply.reasoning}, {"text", reply.text}});
  }
  return json::dump(all);
}

// The loop of two tools that the SDKs' tool runners run: find_city's result is what the model's call of get_weather
// needs, and get_weather's what its answer needs. Each turn of the engine is scripted, as a model would take it: only
// a request that holds the prompt, both tools (by their descriptions, "find_city (person)" and "get_weather (city)")
// and the latest tool's result is answered with the next step; any other reaches the real engine, which ends its
// reply at once.
struct ToolLoop {
  std::string prompt = "Tool loop: find where Ada lives, then the weather there.";
  std::string city = "Ada lives in Lisbon.";
  std::string weather = "Sunny in Lisbon, 24 C.";
  std::string answer = "Ada lives in Lisbon, where it is sunny and 24 C.";
  // The message of a thread the caller opens itself.
  std::string own_thread = "A thread of my own.";
};
const ToolLoop kToolLoop;

// One scripted turn of the engine: a call of `tool` with `arguments`, or else `text`.
struct EngineTurn {
  std::string tool;
  std::string arguments;
  std::string text;
};

std::string engine_turn_stream(const EngineTurn& turn) {
  auto chunk = [](json::Value delta, const char* finish) {
    json::Value choice{{"delta", std::move(delta)}, {"index", 0}};
    if (finish != nullptr) choice["finish_reason"] = finish;
    return "data: " + json::dump(json::Value{{"choices", json::Value::array({choice})}}) + "\n\n";
  };
  if (turn.tool.empty()) return engine_stream({"", {}, {turn.text}});
  const json::Value call{{"id", "call_" + turn.tool},
                         {"index", 0},
                         {"type", "function"},
                         {"function", {{"name", turn.tool}, {"arguments", ""}}}};
  const json::Value arguments{{"index", 0}, {"function", {{"arguments", turn.arguments}}}};
  return chunk({{"role", "assistant"}, {"tool_calls", json::Value::array({call})}}, nullptr) +
         chunk({{"tool_calls", json::Value::array({arguments})}}, nullptr) +
         chunk(json::Value::object(), "tool_calls") + "data: [DONE]\n\n";
}

std::string engine_turn_json(const EngineTurn& turn) {
  json::Value message{{"role", "assistant"}, {"content", turn.text}};
  if (!turn.tool.empty()) {
    message["content"] = nullptr;
    message["tool_calls"] =
        json::Value::array({json::Value{{"id", "call_" + turn.tool},
                                        {"type", "function"},
                                        {"function", {{"name", turn.tool}, {"arguments", turn.arguments}}}}});
  }
  const json::Value choice{
      {"index", 0}, {"message", message}, {"finish_reason", turn.tool.empty() ? "stop" : "tool_calls"}};
  return json::dump(json::Value{{"object", "chat.completion"},
                                {"choices", json::Value::array({choice})},
                                {"usage", {{"prompt_tokens", 40}, {"completion_tokens", 8}, {"total_tokens", 48}}}});
}

// The gateway, composed as the shipped program composes it, serves the tiny GGUF through the real llama-server. The
// model ends every reply at once, or writes the call at once where the request requires one. A relay between the
// gateway and the engine answers the requests for a scripted reply in the engine's place.
class SdkAgainstLocalModel : public RelayedEngineFixture<LlamaGatewayFixture> {
 protected:
  void SetUp() override {
    relay_the_engine();
    for (const auto& reply : kScriptedReplies) relay_.answer_with({reply.asks}, engine_stream(reply));
    // The latest step first: a later request of the loop holds what the earlier ones did.
    const std::pair<std::string, EngineTurn> loop[] = {
        {kToolLoop.weather, {"", "", kToolLoop.answer}},
        {kToolLoop.city, {"get_weather", R"({"city":"Lisbon"})", ""}},
        {kToolLoop.prompt, {"find_city", R"({"person":"Ada"})", ""}},
    };
    for (const auto& [latest, turn] : loop) {
      relay_.answer_with({latest, kToolLoop.prompt, "find_city (person)", "get_weather (city)"},
                         engine_turn_stream(turn), engine_turn_json(turn));
    }
    set_up_engine_gateway({.composed = true});
  }

  std::vector<std::string> test_environment() {
    const json::Value loop{{"prompt", kToolLoop.prompt},
                           {"city", kToolLoop.city},
                           {"weather", kToolLoop.weather},
                           {"answer", kToolLoop.answer},
                           {"ownThread", kToolLoop.own_thread}};
    return {"ZV_BASE_URL=http://127.0.0.1:" + std::to_string(port_),
            "ZV_API_KEY=" + key(),
            "ZV_CLAUDE_MODEL=" + spec().claude_alias,
            "ZV_GGUF_MODEL=" + spec().id,
            "ZV_SCRIPTED_REPLIES=" + scripted_replies_json(),
            "ZV_TOOL_LOOP=" + json::dump(loop)};
  }

  ProgramRun run_model_tests(const std::string& file) {
    return run_program({"node", "--test", "--test-reporter=tap", (kConformanceDir / file).string()},
                       test_environment());
  }

  // The bodies of the engine's turns of the tool loop whose prompt names `run`, in the order they reached it.
  std::vector<json::Value> engine_turns(const std::string& run) {
    std::vector<json::Value> turns;
    for (const auto& request : relay_.requests()) {
      if (request.target != "/v1/chat/completions") continue;
      if (request.body.find(kToolLoop.prompt + " [" + run + "]") == std::string::npos) continue;
      turns.push_back(json::parse(request.body).value());
    }
    return turns;
  }

  // Each turn of the tool loop whose prompt names `run` reached the engine with the whole conversation so far: the
  // prompt, the calls and results before it, and both tools; and nothing else of that run did.
  void expect_whole_conversations(const std::string& run) {
    SCOPED_TRACE(run);
    const std::vector<json::Value> turns = engine_turns(run);
    ASSERT_EQ(turns.size(), 3u);
    const std::vector<std::string> results = {kToolLoop.city, kToolLoop.weather};
    const std::vector<std::string> calls = {"find_city", "get_weather"};
    for (std::size_t i = 0; i < turns.size(); ++i) {
      const json::Value& body = turns[i];
      std::vector<std::string> tools;
      for (const auto& tool : body["tools"]) tools.push_back(tool["function"]["name"].get<std::string>());
      EXPECT_EQ(tools, calls) << json::dump(body);
      // The conversation as the engine reads it: who spoke, and what each call and result was.
      std::vector<std::string> seen;
      std::vector<std::string> expected = {"user: " + kToolLoop.prompt + " [" + run + "]"};
      for (const auto& message : body["messages"]) {
        const std::string role = message["role"].get<std::string>();
        if (role == "assistant") {
          for (const auto& call : message["tool_calls"])
            seen.push_back("call: " + call["function"]["name"].get<std::string>());
        } else if (role != "system") {
          seen.push_back(role + ": " +
                         (message["content"].is_string() ? message["content"].get<std::string>()
                                                         : json::dump(message["content"])));
        }
      }
      for (std::size_t j = 0; j < i; ++j) {
        expected.push_back("call: " + calls[j]);
        expected.push_back("tool: " + results[j]);
      }
      EXPECT_EQ(seen, expected) << json::dump(body);
    }
  }
};

TEST_F(SdkAgainstLocalModel, AnthropicMessages) {
  const auto run = run_model_tests("messages.test.mjs");
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST_F(SdkAgainstLocalModel, OpenAiChatCompletionsAndResponses) {
  const auto run = run_model_tests("openai.test.mjs");
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// The tool runners open a message thread by default; the gateway refuses it before anything reaches the engine, and
// the runners go on without one, so that every turn carries the whole conversation.
TEST_F(SdkAgainstLocalModel, AnthropicToolRunnerKeepsItsConversation) {
  const auto run = run_model_tests("tool_runner.test.mjs");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  for (const char* name : {"node 1.20.0", "node 1.20.0 streamed", "node 1.25.0", "node 1.25.0 streamed"}) {
    expect_whole_conversations(name);
  }
  for (const auto& request : relay_.requests()) EXPECT_EQ(request.body.find(kToolLoop.own_thread), std::string::npos);
}

// The Python SDK's environment, made by the set-up from tests/conformance/requirements.txt.
const std::filesystem::path kPythonSdk = "/usr/local/share/zorvane-conformance/venv/bin/python";

TEST_F(SdkAgainstLocalModel, AnthropicPythonToolRunnerKeepsItsConversation) {
  if (!std::filesystem::exists(kPythonSdk)) {
    GTEST_SKIP() << "no Python environment for the Anthropic SDK at " << kPythonSdk << ": run scripts/install-deps";
  }
  const auto run =
      run_program({kPythonSdk.string(), (kConformanceDir / "tool_runner_test.py").string()}, test_environment());
  EXPECT_EQ(run.exit_code, 0) << run.output;
  expect_whole_conversations("python");
  expect_whole_conversations("python streamed");
}

// The Python OpenAI SDK, and the openai-agents runner with its requests chained onto the responses or the
// conversation that the server would have kept: refused before anything reaches the engine, so that they raise at
// once. Unchained, the runner sends the whole conversation every turn and finishes its loop.
TEST_F(SdkAgainstLocalModel, OpenAiPythonChainedResponsesRaiseAtOnce) {
  if (run_program({kPythonSdk.string(), "-c", "import agents, openai"}, {}).exit_code != 0) {
    GTEST_SKIP() << "no Python environment with the OpenAI SDK and openai-agents at " << kPythonSdk
                 << ": run scripts/install-deps";
  }
  const auto run =
      run_program({kPythonSdk.string(), (kConformanceDir / "chained_responses_test.py").string()}, test_environment());
  EXPECT_EQ(run.exit_code, 0) << run.output;
  expect_whole_conversations("agents");
  // The chained run's first turn carries the whole conversation; its next, only the first call's result.
  EXPECT_EQ(engine_turns("agents chained").size(), 1u);
  EXPECT_TRUE(engine_turns("agents conversation").empty());
}

// The same SDK calls served by an MLX model: the real CPU build of the MLX engine with its brief tiny random-weight
// model, which ends every reply after a token or two. It cannot be made to write a given tool call, so the SDK
// tests skip what only a model that calls tools on demand can show (ZV_ENGINE=mlx).
class SdkAgainstMlxModel : public GatewayFixture {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path share = "/usr/local/share/zorvane-mlx";
    if (!fs::exists(share / "venv" / "bin" / "python")) GTEST_SKIP() << "no MLX environment installed";
    const auto base = dir_.path / "data" / "python-env";
    fs::create_directories(base);
    fs::create_directory_symlink(share / "venv", engine::mlx::venv_path(base, row()));
    fs::create_directories(dir_.path / "data" / "models");
    fs::copy(share / "tiny-model-brief", engine::mlx::model_dir(base, row()));
    context::GatewayConfig config;
    config.clock = system_clock();
    config.services.machine = std::make_shared<AppleSiliconMachine>();
    engine::mlx::MlxEngineOptions options;
    options.port_block_start = block_.first;
    options.launch.readiness.poll_interval = std::chrono::milliseconds(100);
    options.supervisor_tick = std::chrono::seconds(0);
    (void)engine::mlx::wire_mlx_engine(config, options);
    extra_routes_.push_back(endpoints::client_endpoint_routes());
    start(std::move(config));
    const Headers auth = {{"x-api-key", key()}};
    ASSERT_EQ(send("POST", "/api/mlx/server/start?model_id=" + row().id, auth).status, 202u);
    json::Value status;
    wait_until(
        [&] {
          status = json::parse(send("GET", "/api/mlx/server/status?model_id=" + row().id, auth).body).value();
          return status["state"] != "starting" && status["state"] != "stopped";
        },
        std::chrono::seconds(180));
    ASSERT_EQ(status["state"], "running") << json::dump(status);
  }

  void TearDown() override {
    if (runtime_) (void)send("POST", "/api/mlx/server/stop?model_id=" + row().id, {{"x-api-key", key()}});
    GatewayFixture::TearDown();
  }

  static const models::MlxModelSpec& row() {
    return *models::mlx_catalog::find_spec("prism-ml-ternary-bonsai-27b-mlx-2bit");
  }

  ProgramRun run_model_tests(const std::string& file) {
    return run_program(
        {"node", "--test", "--test-reporter=tap", (kConformanceDir / file).string()},
        {"ZV_BASE_URL=http://127.0.0.1:" + std::to_string(port_), "ZV_API_KEY=" + key(),
         "ZV_CLAUDE_MODEL=" + row().claude_alias, "ZV_GGUF_MODEL=models/" + row().dir_name, "ZV_ENGINE=mlx"});
  }

  PortBlock block_;
};

TEST_F(SdkAgainstMlxModel, AnthropicMessages) {
  const auto run = run_model_tests("messages.test.mjs");
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST_F(SdkAgainstMlxModel, OpenAiChatCompletionsAndResponses) {
  const auto run = run_model_tests("openai.test.mjs");
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

}  // namespace
}  // namespace zv::testing
