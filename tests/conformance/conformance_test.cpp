// The official client SDKs (installed under tests/conformance/node_modules by the set-up) call an in-process
// gateway over real HTTP; each SDK test file runs under Node's test runner and must pass as a whole.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "endpoints/endpoints.hpp"
#include "support/gateway_fixture.hpp"
#include "support/llama_gateway_fixture.hpp"

extern char** environ;

namespace zv::testing {
namespace {

const std::filesystem::path kConformanceDir = ZV_CONFORMANCE_DIR;

struct ProgramRun {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Runs a program from PATH with an argument vector and extra environment entries, and collects its output.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = argv;
  for (auto& a : argv_text) args.push_back(a.data());
  args.push_back(nullptr);

  std::array<int, 2> pipe_fds{};
  if (::pipe(pipe_fds.data()) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ProgramRun run;
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    run.output = "could not start " + argv[0];
    return run;
  }
  std::array<char, 4096> buffer{};
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer.data(), buffer.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.output.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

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
  static constexpr std::uint32_t kContext = 16384;  // room for a reasoning model's reply budget

  void SetUp() override {
    if (!place_tiny_model(kContext)) return;
    gateway::GatewayConfig config;
    wire_engine(config);
    extra_routes_.push_back(endpoints::client_endpoint_routes());
    start(std::move(config));
    start_model();
  }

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
