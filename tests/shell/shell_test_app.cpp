// The desktop application on the recording shell, as a process of its own for the process-level tests: the
// shell's start-up, set-up, tray, exit handling and restart around a gateway with the llama.cpp engine, on the
// fixed gateway address (each test runs it in a network namespace of its own).
//
// Set by the environment, so that a restarted copy (started without arguments) behaves the same:
//   ZV_TEST_ENGINE_BIN  the directory where the engine's llama-server is looked for
//   ZV_TEST_NO_TRAY     when set, the tray icon cannot be built
//   ZV_TEST_APP_VERSION the application's version (a malformed one makes the configuration fail)
// Standard input, one command a line: "menu <id>" chooses a tray item, "close" closes the window, "lose-tray" takes
// the tray away as a tray host that goes does, "exit <status>" and "restart" go through the application handle.
// Standard output: {"event":"started","pid":N}, the gateway's own lines and every record of the shell as one JSON line;
// at the end every Live Log entry ({"event":"log",...}, oldest first) and {"event":"exit","status":N,"restart":bool}.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "context/app_ctx.hpp"
#include "engine/llama/llama_engine.hpp"
#include "json_lines.hpp"
#include "log/log.hpp"
#include "shell/startup.hpp"
#include "support/recording_shell.hpp"

using namespace zv;

namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

context::GatewayConfig gateway_config(const std::filesystem::path& data_dir) {
  context::GatewayConfig config;
  config.app_data_dir = data_dir;
  engine::llama::LlamaEngineOptions options;
  if (const char* bin = env("ZV_TEST_ENGINE_BIN")) options.binary_search_dirs = {bin};
  options.readiness.poll_interval = std::chrono::milliseconds(20);
  options.supervisor_tick = std::chrono::hours(24);
  (void)engine::llama::wire_llama_engine(config, std::move(options));
  return config;
}

void read_commands(testing::RecordingShell& shell) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("menu ", 0) == 0) {
      shell.choose_menu_item(line.substr(5));
    } else if (line == "close") {
      shell.close_window();
    } else if (line == "lose-tray") {
      shell.lose_tray("the tray host went away");
    } else if (line.rfind("exit ", 0) == 0) {
      shell.app_handle().control->exit(std::stoi(line.substr(5)));
    } else if (line == "restart") {
      shell.app_handle().control->restart();
    }
  }
}

}  // namespace

int main() {
  testing::print_json_line({{"event", "started"}, {"pid", ::getpid()}});
  testing::RecordingShell::Options shell_options;
  if (env("ZV_TEST_NO_TRAY")) shell_options.tray_error = "no tray host in this test";
  shell_options.on_record = testing::print_json_line;
  testing::RecordingShell shell(std::move(shell_options));

  shell::AppOptions options;
  options.gateway_config = gateway_config;
  if (const char* version = env("ZV_TEST_APP_VERSION")) options.settings.version = version;
  std::shared_ptr<context::AppCtx> ctx;
  options.started_tasks.push_back([&ctx](const shell::StartedApp& started) { ctx = started.ctx; });

  std::thread(read_commands, std::ref(shell)).detach();
  gateway::Runtime runtime(2);
  runtime.start_background();
  const auto exit = shell::run(shell, runtime, std::move(options));
  if (ctx) {
    auto entries = ctx->log->list();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      testing::print_json_line(
          {{"event", "log"}, {"category", it->category}, {"status", it->status}, {"summary", it->summary}});
    }
  }
  testing::print_json_line({{"event", "exit"}, {"status", exit.outcome.status}, {"restart", exit.outcome.restart}});
  shell::end_process(exit);
}
