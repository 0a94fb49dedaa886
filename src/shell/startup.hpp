#pragma once
// The desktop application around the gateway: builds the configuration, runs the shell, and in its set-up step
// starts the gateway with the per-user data directory, then stores the shell's application handle in the
// gateway's context, starts the tasks that need both, hands the context to the exit handling, and builds the tray
// and its label sync. When the gateway cannot start, the port-conflict check takes over and the application exits.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "gateway/gateway.hpp"
#include "shell/app_config.hpp"
#include "shell/shell.hpp"

namespace zv::shell {

// What a task started once the gateway serves receives: the gateway's context (its application handle already
// stored), the handle, and the application's configuration (the updater's settings among it).
struct StartedApp {
  std::shared_ptr<context::AppCtx> ctx;
  app_control::AppHandle handle;
  const AppConfig& config;
};
// Started on the event loop during set-up; it must not block (the update check, for one, spawns its tasks).
using StartedTask = std::function<void(const StartedApp&)>;

struct AppOptions {
  // The gateway's configuration for the application-data directory: the program's wiring of every area.
  std::function<context::GatewayConfig(const std::filesystem::path& app_data_dir)> gateway_config;
  AppSettings settings;
  std::vector<StartedTask> started_tasks;
};

// How the application ended, and what is needed to end the process.
struct AppExit {
  ExitOutcome outcome;
  context::TrackedChildKillers child_killers;  // empty when the gateway never started
  std::filesystem::path executable;            // what a restart starts, as it was at start
};

// Runs the application on the calling thread (the main thread) with `runtime` already running in the
// background. Returns once an exit request was let through. A configuration that cannot be built ends the
// process with status 101, and so does a fatal set-up failure (after its message on stderr).
AppExit run(Shell& shell, gateway::Runtime& runtime, AppOptions options);

// Ends the process as the exit asked: every tracked child killed, the application started again when a restart
// was asked for, then the exit status. Nothing else runs after it: every change is already on disk.
[[noreturn]] void end_process(const AppExit& exit);

}  // namespace zv::shell
