// The official client SDKs (installed under tests/conformance/node_modules by the set-up) call an in-process
// gateway over real HTTP; each SDK test file runs under Node's test runner and must pass as a whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "endpoints/endpoints.hpp"
#include "support/gateway_fixture.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/program_run.hpp"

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

// The gateway serves the tiny GGUF through the real llama-server. The model ends every reply at once, or writes
// the call at once where the request requires one.
class SdkAgainstLocalModel : public LlamaGatewayFixture {
 protected:
  void SetUp() override { set_up_engine_gateway({}); }

  ProgramRun run_model_tests(const std::string& file) {
    return run_program({"node", "--test", "--test-reporter=tap", (kConformanceDir / file).string()},
                       {"ZV_BASE_URL=http://127.0.0.1:" + std::to_string(port_), "ZV_API_KEY=" + key(),
                        "ZV_CLAUDE_MODEL=" + spec().claude_alias, "ZV_GGUF_MODEL=" + spec().id});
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

}  // namespace
}  // namespace zv::testing
