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

// The gateway, composed as the shipped program composes it, serves the tiny GGUF through the real llama-server. The
// model ends every reply at once, or writes the call at once where the request requires one. A relay between the
// gateway and the engine answers the requests for a scripted reply in the engine's place.
class SdkAgainstLocalModel : public RelayedEngineFixture<LlamaGatewayFixture> {
 protected:
  void SetUp() override {
    relay_the_engine();
    for (const auto& reply : kScriptedReplies) relay_.answer_with(reply.asks, engine_stream(reply));
    set_up_engine_gateway({.composed = true});
  }

  ProgramRun run_model_tests(const std::string& file) {
    return run_program({"node", "--test", "--test-reporter=tap", (kConformanceDir / file).string()},
                       {"ZV_BASE_URL=http://127.0.0.1:" + std::to_string(port_), "ZV_API_KEY=" + key(),
                        "ZV_CLAUDE_MODEL=" + spec().claude_alias, "ZV_GGUF_MODEL=" + spec().id,
                        "ZV_SCRIPTED_REPLIES=" + scripted_replies_json()});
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
