// The whole gateway in a process of its own with the real MLX engine running one of its models: SIGTERM ends the
// gateway and leaves no engine process behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "engine/mlx/mlx_setup.hpp"
#include "json/json.hpp"
#include "platform/process_table.hpp"
#include "support/http_client.hpp"
#include "support/port_block.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kShare = "/usr/local/share/zorvane-mlx";

TEST(MlxGatewayProcess, SigtermWithTheEngineRunningLeavesNoProcess) {
  if (!fs::exists(kShare / "venv" / "bin" / "python")) GTEST_SKIP() << "no MLX environment installed";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  PortBlock block;
  const auto& spec = *models::mlx_catalog::find_spec("prism-ml-ternary-bonsai-27b-mlx-2bit");
  const auto data = dir.path / "data";
  const auto base = data / "python-env";
  fs::create_directories(base);
  fs::create_directory_symlink(kShare / "venv", engine::mlx::venv_path(base, spec));
  fs::create_directories(data / "models");
  fs::copy(kShare / "tiny-model-brief", engine::mlx::model_dir(base, spec));

  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  std::vector<std::string> args{ZV_MLX_GATEWAY_PROCESS, "127.0.0.1:0", data.string(), std::to_string(block.first)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t gateway = 0;
  ASSERT_EQ(posix_spawn(&gateway, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  std::string line;
  char c;
  while (::read(pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(pipe[0]);
  const std::string prefix = "Zorvane gateway listening on http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const auto port = static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));
  std::ifstream in(data / "zorvane-state.json");
  const std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Headers auth{{"x-api-key", json::parse(state).value()["gateway_key"].get<std::string>()}};

  ASSERT_EQ(send_request(port, "POST", "/api/mlx/server/start?model_id=" + spec.id, auth).status, 202u);
  json::Value status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = json::parse(send_request(port, "GET", "/api/mlx/server/status", auth).body).value();
        return status["state"] == "running";
      },
      180s))
      << json::dump(status);
  // The engine is this gateway's child: its PID is the listener on the engine port.
  ASSERT_EQ(status["mlx_vlm_port"].get<std::uint16_t>(), block.first);
  const auto engine = platform::find_pid_listening_on(block.first);
  ASSERT_TRUE(engine.has_value());

  ASSERT_EQ(::kill(gateway, SIGTERM), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(gateway, &wstatus, 0), gateway);
  // No process is left: the engine, orphaned to this process, ends, and no other descendant remains.
  EXPECT_TRUE(wait_until([&] {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return ::kill(*engine, 0) != 0 && ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
  })) << "engine "
      << *engine << (::kill(*engine, 0) == 0 ? " still alive" : " gone");
}

}  // namespace
}  // namespace zv::testing
