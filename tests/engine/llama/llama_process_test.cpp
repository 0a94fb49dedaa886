// The gateway killed outright while the real llama-server runs one of its models: the engine must not keep the
// gateway's port, and the next run recognises the engine as its own, stops it and loads the model again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "platform/process_table.hpp"
#include "support/http_client.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/port_block.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_gguf.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kContext = 2048;

// One gateway process, its standard output read for the start-up line.
struct GatewayProcess {
  pid_t pid = -1;
  int out = -1;
  unsigned short port = 0;

  GatewayProcess(const std::string& address, const fs::path& root, std::uint16_t block) {
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    std::vector<std::string> args{ZV_LLAMA_GATEWAY_PROCESS, address, (root / "data").string(), std::to_string(block),
                                  (root / "bin").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    out = pipe[0];
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    const std::string prefix = "Zorvane gateway listening on http://127.0.0.1:";
    if (line.starts_with(prefix)) port = static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));
  }
  ~GatewayProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out);
  }

  void kill_outright() {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    pid = -1;
  }
};

// The gateway key lives in the state file of the data directory.
Headers key_of(const fs::path& root) {
  std::ifstream in(root / "data" / "zorvane-state.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto state = json::parse(text).value();
  return {{"x-api-key", state["gateway_key"].get<std::string>()}, {"content-type", "application/json"}};
}

const models::LlamaModelSpec& row() { return models::LLAMA_CATALOG[0]; }

// Starts the model and waits until it runs; its engine's port, 0 when it never ran.
std::uint16_t start_model(const GatewayProcess& gateway, const Headers& auth) {
  const auto target = "/api/llama/server/start?model_id=" + row().id + "&context_override=" + std::to_string(kContext);
  EXPECT_EQ(send_request(gateway.port, "POST", target, auth).status, 202u);
  json::Value status;
  const bool settled = wait_until(
      [&] {
        const auto all = json::parse(send_request(gateway.port, "GET", "/api/llama/server/status/all", auth).body);
        if (!all || all->empty()) return false;
        status = (*all)[0];
        return status["state"] == "running" || status["state"] == "failed";
      },
      120s);
  EXPECT_TRUE(settled && status["state"] == "running") << json::dump(status);
  return status["port"].is_number() ? status["port"].get<std::uint16_t>() : 0;
}

// Gone and reaped: this process is the subreaper of the engines its gateways leave behind.
bool process_ended(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool log_has(const GatewayProcess& gateway, const Headers& auth, const std::string& summary) {
  const auto logs = json::parse(send_request(gateway.port, "GET", "/api/logs", auth).body).value();
  for (const auto& entry : logs["entries"]) {
    if (entry["summary"] == summary) return true;
  }
  ADD_FAILURE() << "no Live Log line \"" << summary << "\" in " << json::dump(logs);
  return false;
}

TEST(LlamaGatewayProcess, AKilledGatewaysEngineKeepsNoGatewayPortAndIsStoppedByTheNextRun) {
  if (!fs::exists(llama_server_binary())) GTEST_SKIP() << "no llama-server installed";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  PortBlock block;
  place_tiny_llama(dir.path, {&row()}, kContext, true);

  std::uint16_t engine_port = 0;
  pid_t engine = 0;
  unsigned short gateway_port = 0;
  {
    GatewayProcess first("127.0.0.1:0", dir.path, block.first);
    ASSERT_NE(first.port, 0);
    gateway_port = first.port;
    engine_port = start_model(first, key_of(dir.path));
    ASSERT_NE(engine_port, 0);
    engine = platform::find_pid_listening_on(engine_port).value_or(0);
    ASSERT_NE(engine, 0);
    first.kill_outright();
  }
  // The engine outlived its gateway, but holds nothing of it: the next run binds the same address.
  ASSERT_FALSE(process_ended(engine));
  GatewayProcess second("127.0.0.1:" + std::to_string(gateway_port), dir.path, block.first);
  ASSERT_EQ(second.port, gateway_port);
  const auto auth = key_of(dir.path);
  EXPECT_TRUE(wait_until([&] { return process_ended(engine); }, 30s));
  EXPECT_TRUE(log_has(second, auth,
                      "Found and terminated an orphaned RIZE Viraro (was serving '" + row().id + "') on port " +
                          std::to_string(engine_port) +
                          " left running from a previous gateway restart or crash \u2014 starting clean, as if it "
                          "were never there."));
  EXPECT_NE(start_model(second, auth), 0);
  ASSERT_EQ(::kill(second.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(second.pid, &status, 0), second.pid);
  second.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zv::testing
