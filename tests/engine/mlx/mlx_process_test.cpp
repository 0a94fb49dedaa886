// The whole gateway in a process of its own with the real MLX engine running one of its models: SIGTERM ends the
// gateway and leaves no engine process behind; a start clears the patch directory of files it does not write; a
// model that has answered shows as verified.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "engine/mlx/mlx_setup.hpp"
#include "json/json.hpp"
#include "models/mlx_catalog.hpp"
#include "platform/process_table.hpp"
#include "support/child_subreaper.hpp"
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

const models::MlxModelSpec& tiny_row() {
  return *models::mlx_catalog::find_spec("prism-ml-ternary-bonsai-27b-mlx-2bit");
}

// The tiny model placed where the catalog row expects it, and the gateway in a process of its own on a machine
// that says it is Apple silicon; `prepare` may add to the data directory first.
class MlxGatewayProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kShare / "venv" / "bin" / "python")) GTEST_SKIP() << "no MLX environment installed";
    ASSERT_TRUE(adopting_.adopting());
    place_model();
  }

  // The environment and the weights where the catalog row expects them.
  void place_model() {
    fs::create_directories(base());
    fs::create_directory_symlink(kShare / "venv", engine::mlx::venv_path(base(), tiny_row()));
    fs::create_directories(data() / "models");
    fs::copy(kShare / "tiny-model-brief", engine::mlx::model_dir(base(), tiny_row()));
  }

  // A gateway still running at the end is stopped as a user would stop it, so that it stops its engine too.
  void TearDown() override {
    if (gateway_ <= 0) return;
    ::kill(gateway_, SIGTERM);
    ::waitpid(gateway_, nullptr, 0);
  }

  fs::path data() const { return dir_.path / "data"; }
  fs::path base() const { return data() / "python-env"; }

  void launch() {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    std::vector<std::string> args{ZV_MLX_GATEWAY_PROCESS, "127.0.0.1:0", data().string(), std::to_string(block_.first)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&gateway_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::string line;
    char c;
    while (::read(pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(pipe[0]);
    const std::string prefix = "Zorvane gateway listening on http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    port_ = static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));
    std::ifstream in(data() / "zorvane-state.json");
    const std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auth_ = {{"x-api-key", json::parse(state).value()["gateway_key"].get<std::string>()},
             {"content-type", "application/json"}};
  }

  // Starts the model and waits until it runs.
  void start_model() {
    ASSERT_EQ(send_request(port_, "POST", "/api/mlx/server/start?model_id=" + tiny_row().id, auth_).status, 202u);
    json::Value status;
    ASSERT_TRUE(wait_until(
        [&] {
          status = json::parse(send_request(port_, "GET", "/api/mlx/server/status", auth_).body).value();
          return status["state"] == "running";
        },
        180s))
        << json::dump(status);
  }

  json::Value status_all() {
    return json::parse(send_request(port_, "GET", "/api/mlx/server/status/all", auth_).body).value();
  }

  // The model's one instance, an empty object before there is one.
  json::Value instance() {
    const auto all = status_all();
    return all.size() == 1 ? all[0] : json::Value::object();
  }

  ChildSubreaper adopting_;
  TempDir dir_;
  PortBlock block_;
  pid_t gateway_ = -1;
  unsigned short port_ = 0;
  Headers auth_;
};

TEST_F(MlxGatewayProcessTest, SigtermWithTheEngineRunningLeavesNoProcess) {
  launch();
  start_model();
  // The engine is this gateway's child: its PID is the listener on the engine port.
  const auto status = json::parse(send_request(port_, "GET", "/api/mlx/server/status", auth_).body).value();
  ASSERT_EQ(status["mlx_vlm_port"].get<std::uint16_t>(), block_.first);
  const auto engine = platform::find_pid_listening_on(block_.first);
  ASSERT_TRUE(engine.has_value());

  ASSERT_EQ(::kill(gateway_, SIGTERM), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(gateway_, &wstatus, 0), gateway_);
  gateway_ = -1;
  // No process is left: the engine, orphaned to this process, ends, and no other descendant remains.
  EXPECT_TRUE(wait_until([&] {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return ::kill(*engine, 0) != 0 && ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
  })) << "engine "
      << *engine << (::kill(*engine, 0) == 0 ? " still alive" : " gone");
}

// Files of the patch directory that the gateway does not write (a patch a newer version dropped, a temporary file
// a failed write left) are gone after a start; its subdirectories (the bytecode cache) stay.
TEST_F(MlxGatewayProcessTest, AStartRemovesStrayFilesFromThePatchDirectory) {
  const auto patches = base() / "mlx_qwen35_patches";
  fs::create_directories(patches / "__pycache__");
  for (const char* stray : {"old.py", "a.py.tmp-1-1"}) std::ofstream(patches / stray) << "raise SystemExit(1)\n";
  launch();
  start_model();
  EXPECT_FALSE(fs::exists(patches / "old.py"));
  EXPECT_FALSE(fs::exists(patches / "a.py.tmp-1-1"));
  EXPECT_TRUE(fs::is_directory(patches / "__pycache__"));
  EXPECT_TRUE(fs::exists(patches / "zorvane_patch_witness.py"));
}

// The live status shows a running model as not tested until it has answered a request, then as verified.
TEST_F(MlxGatewayProcessTest, AModelThatAnsweredARequestShowsAsVerified) {
  launch();
  start_model();
  const auto live_status = [&] {
    return json::parse(send_request(port_, "GET", "/api/models/live-status", auth_).body).value();
  };
  const auto& alias = tiny_row().claude_alias;
  EXPECT_EQ(live_status(), (json::Value{{alias, {{"detail", nullptr}, {"status", "not_tested"}}}}));
  const auto reply =
      send_request(port_, "POST", "/v1/messages", auth_,
                   R"({"model":")" + alias + R"(","max_tokens":4,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(live_status(), (json::Value{{alias, {{"detail", nullptr}, {"status", "verified"}}}}));
}

// Deleting a model whose instance failed ends that instance: neither the status list nor the engine's model list
// keeps the old failure, so the model once set up again looks like one that was never loaded.
TEST_F(MlxGatewayProcessTest, DeletingAFailedModelLeavesNoFailureBehind) {
  launch();
  const auto weights = engine::mlx::model_dir(base(), tiny_row()) / "model.safetensors";
  struct Case {
    std::string what;
    std::function<void()> fail_the_model;
  };
  const std::vector<Case> cases = {
      {"its engine died",
       [&] {
         start_model();
         const auto engine = platform::find_pid_listening_on(block_.first);
         ASSERT_TRUE(engine.has_value());
         ASSERT_EQ(::kill(*engine, SIGKILL), 0);
       }},
      {"its load failed on a broken file",
       [&] {
         fs::resize_file(weights, fs::file_size(weights) / 2);
         ASSERT_EQ(send_request(port_, "POST", "/api/mlx/server/start?model_id=" + tiny_row().id, auth_).status, 202u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!fs::exists(weights)) place_model();
    const auto attempts = instance().value("load_generation", std::uint64_t{0});
    c.fail_the_model();
    ASSERT_TRUE(wait_until(
        [&] {
          const auto now = instance();
          return now.value("load_generation", std::uint64_t{0}) > attempts && now["state"] == "failed";
        },
        180s))
        << json::dump(instance());

    const auto deleted = send_request(port_, "DELETE", "/api/mlx/provision?model_id=" + tiny_row().id, auth_);
    EXPECT_EQ(deleted.body, R"({"deleted":true})");
    EXPECT_FALSE(fs::exists(weights));
    EXPECT_TRUE(fs::exists(kShare / "venv" / "bin" / "python")) << "the deletion went through the environment's link";
    const auto all = status_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["state"], "stopped") << json::dump(all);
    EXPECT_EQ(all[0]["error"], nullptr);
    EXPECT_EQ(all[0]["model_id"], nullptr);
    const auto models = json::parse(send_request(port_, "GET", "/api/mlx/models", auth_).body).value();
    EXPECT_EQ(models["models"].size(), 0u);
  }
  // No stop was asked for: the log says of none.
  const auto logs = json::parse(send_request(port_, "GET", "/api/logs", auth_).body).value();
  for (const auto& entry : logs["entries"]) {
    EXPECT_EQ(entry["summary"].get<std::string>().find("Stop requested for"), std::string::npos) << json::dump(entry);
  }
}

}  // namespace
}  // namespace zv::testing
