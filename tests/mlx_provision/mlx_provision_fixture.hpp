#pragma once
// A gateway with MLX set-up wired in, an MLX engine whose model states the test sets, and helpers to lay out an
// installation on disk: a Python environment that runs the machine's own python3 with packages the test writes
// into its site-packages, and weight directories.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/engine_runtime.hpp"
#include "engine/local_engine.hpp"
#include "json/json.hpp"
#include "mlx_provision/engine_patch.hpp"
#include "mlx_provision/layout.hpp"
#include "mlx_provision/provision_routes.hpp"
#include "support/gateway_fixture.hpp"
#include "support/wait_until.hpp"

namespace zv::mlx_provision {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search texts the engine patch looks for, as a stock mlx-vlm carries them.
inline std::string stock_dispatch_py() {
  return "def generate():\n    return dict(\n" + std::string(apc_patch_candidates_for("dispatch.py")[0].first) +
         "\n    )\n";
}
inline std::string stock_ar_py() {
  return "def step():\n    return dict(\n" + std::string(apc_patch_candidates_for("ar.py")[0].first) + "\n    )\n";
}

// A Python environment made the way venvs are (pyvenv.cfg and a link to an interpreter) around the machine's
// python3, holding a stand-in mlx_vlm package (version `version`, stock or patched sources) and the one
// transformers helper the installation check renders a template with.
inline void write_fake_venv(const fs::path& venv, const std::string& version, bool patched) {
  const fs::path python = "/usr/bin/python3";
  fs::create_directories(venv / "bin");
  write_file(venv / "pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = false\n");
  std::error_code ec;
  fs::create_symlink(python, venv / "bin/python", ec);
  std::string minor = "python3.11";
  for (const auto& entry : fs::directory_iterator("/usr/lib")) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("python3.") && fs::exists(entry.path() / "os.py")) minor = name;
  }
  const auto site = venv / "lib" / minor / "site-packages";
  write_file(site / "mlx_vlm/__init__.py", "__version__ = \"" + version + "\"\n");
  write_file(site / "mlx_vlm/generate/__init__.py", "");
  write_file(site / "mlx_vlm/generate/dispatch.py", patched ? "# Zorvane provisioning fix\n" : stock_dispatch_py());
  write_file(site / "mlx_vlm/generate/ar.py", patched ? "# Zorvane provisioning fix\n" : stock_ar_py());
  write_file(site / "transformers/__init__.py", "");
  write_file(site / "transformers/utils/__init__.py", "");
  write_file(site / "transformers/utils/chat_template_utils.py",
             "class _T:\n"
             "    def render(self, messages):\n"
             "        return ''.join(m['role'] + ':' + m['content'] for m in messages)\n"
             "def _compile_jinja_template(text):\n"
             "    return _T()\n");
}

// An engine runtime whose models are stopped unless the test says otherwise.
class StateEngine final : public engine::EngineRuntime {
 public:
  void set_state(const std::string& id, settings::ServerState state) {
    std::lock_guard lock(mutex_);
    states_[id] = state;
  }
  boost::asio::awaitable<std::vector<models::Model>> list_models(context::AppCtx&) override {
    co_return std::vector<models::Model>{};
  }
  bool is_provisioned(context::AppCtx&, const std::string&) override { return false; }
  boost::asio::awaitable<void> start(context::AppCtx&, std::string) override { co_return; }
  boost::asio::awaitable<bool> stop(context::AppCtx&, std::string) override { co_return true; }
  boost::asio::awaitable<engine::InstanceStatus> status(context::AppCtx&, std::string id) override {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(id);
    co_return engine::InstanceStatus{it == states_.end() ? settings::ServerState::stopped : it->second, std::nullopt};
  }
  boost::asio::awaitable<std::optional<engine::InstanceStatus>> any_running(context::AppCtx&) override {
    std::lock_guard lock(mutex_);
    for (const auto& [id, state] : states_) {
      if (state == settings::ServerState::starting || state == settings::ServerState::running)
        co_return engine::InstanceStatus{state, std::nullopt, id};
    }
    co_return std::nullopt;
  }
  boost::asio::awaitable<engine::PipelineOutcome> dispatch(engine::DispatchArgs&) override {
    co_return engine::refused(protocol::ApiErrorKind::ApiError, 502, "not used");
  }

 private:
  std::mutex mutex_;
  std::map<std::string, settings::ServerState> states_;
};

class MlxProvisionGateway : public testing::GatewayFixture {
 protected:
  void SetUp() override {}  // each test starts the gateway with its options

  void start_provisioning(MlxProvisionOptions options = {}) {
    context::GatewayConfig config;
    config.hub_base_url = "http://127.0.0.1:9";
    auto engines = engine::make_idle_engine_set();
    engines->mlx.runtime = engine;
    config.services.engines = engines;
    provisioning = wire_mlx_provisioning(config, std::move(options));
    start(std::move(config));
    // Start-up detection holds each model while it looks at its files; a test that acts on a model meanwhile
    // would be refused as if a set-up were running.
    ASSERT_TRUE(testing::wait_until([&] { return provisioning->detection_finished(); }));
  }

  fs::path base() { return python_env_base(ctx().app_data_dir); }
  testing::Headers auth() { return {{"x-api-key", key()}}; }
  testing::Reply call(const std::string& method, const std::string& route, const std::string& id) {
    return send(method, route + "?model_id=" + id, auth());
  }
  json::Value status_of(const std::string& id) {
    return json::parse(call("GET", "/api/mlx/provision/status", id).body).value();
  }
  json::Value wait_for_step(const std::string& id, const std::string& step) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    json::Value last;
    while (std::chrono::steady_clock::now() < until) {
      last = status_of(id);
      if (last["step"] == step) return last;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "never reached " << step << ": " << json::dump(last);
    return last;
  }
  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (const auto& e : log_lines_with("mlx_provision")) out.push_back(e.summary);
    return out;
  }
  bool logged(const std::string& summary) {
    for (const auto& s : summaries()) {
      if (s == summary) return true;
    }
    return false;
  }
  // A run writes its closing line just after it publishes its last step.
  bool wait_for_line(const std::string& summary, std::chrono::milliseconds limit = 60s) {
    return testing::wait_until([&] { return logged(summary); }, limit);
  }
  // Sends a set-up, repair or deletion once the model's last run has let go of it: a run releases the model only
  // after it has published its outcome, so a request sent on seeing that outcome can still find the model held.
  testing::Reply call_once_let_go(const std::string& method, const std::string& route, const std::string& id) {
    static const std::set<std::string> held_texts = {
        "Provisioning is already in progress", "Another setup or repair is already in progress for this model",
        "Setup is in progress \u2014 wait for it to finish (or fail) before deleting."};
    testing::Reply reply;
    testing::wait_until([&] {
      reply = call(method, route, id);
      if (reply.status != 409) return true;
      const auto body = json::parse(reply.body);
      return !body.ok() || !held_texts.contains((*body)["error"].get<std::string>());
    });
    return reply;
  }

  std::shared_ptr<StateEngine> engine = std::make_shared<StateEngine>();
  std::shared_ptr<MlxProvisioning> provisioning;
};

}  // namespace zv::mlx_provision
