#include "shell/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "composition/gateway_start.hpp"
#include "context/app_ctx.hpp"
#include "engine/child_registry.hpp"
#include "log/log.hpp"
#include "shell/port_conflict.hpp"
#include "shell/relaunch.hpp"
#include "shell/shutdown.hpp"
#include "shell/tray.hpp"

namespace zv::shell {

namespace {

constexpr int kFatalStatus = 101;

void kill_tracked_children(const context::TrackedChildKillers& killers) {
  engine::kill_all_tracked_children();
  for (const auto* killer : {&killers.engine_children, &killers.mlx_downloads, &killers.mlx_setup_children}) {
    if (*killer) (*killer)();
  }
}

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// `child_killers`: what the end of the process kills, once the gateway has started.
Status set_up(Shell& shell, const AppConfig& config, gateway::Runtime& runtime, AppOptions& options,
              ExitHandling& exit_handling, context::TrackedChildKillers& child_killers) {
  auto data_dir = shell.app_data_dir(config.identifier);
  if (!data_dir) return fail("resolve app data dir: " + data_dir.error());
  auto gateway_config = options.gateway_config(*data_dir);
  const std::string address = gateway_config.listen_address;
  auto killers = gateway_config.child_killers;
  auto gateway = composition::start_gateway(runtime, std::move(gateway_config));
  if (!gateway) {
    run_port_conflict_check(shell, address, gateway.error());
    return {};
  }
  child_killers = std::move(killers);
  auto handle = shell.app_handle();
  gateway->ctx->services.app_handle->store(handle);
  for (const auto& task : options.started_tasks) task({gateway->ctx, handle, config});
  exit_handling.register_context(gateway->ctx, handle.control);
  // The window's page comes once set-up is done; its crashes go to the Live Log, which the page shows again.
  shell.on_page_crash([log = gateway->ctx->log](PageCrashResponse response, const std::string& why) {
    log->push(log::LogCategory::Gateway, response == PageCrashResponse::reload ? "warn" : "error",
              page_crash_summary(response, why));
  });
  // Without a tray to bring it back, the window must neither hide on close nor stay hidden.
  auto tray_lost = [&shell] {
    shell.on_close_requested(nullptr);
    shell.show_window();
  };
  auto tray = build_tray(shell, gateway->paused, address, std::move(tray_lost));
  if (!tray) return fail("building the tray menu: " + tray.error());
  // The window comes once set-up is done; the hook is there when it does.
  if (*tray) {
    shell.on_close_requested([&shell] {
      shell.hide_window();
      return true;
    });
  }
  spawn_tray_label_sync(shell, gateway->ctx, address);
  return {};
}

}  // namespace

AppExit run(Shell& shell, gateway::Runtime& runtime, AppOptions options) {
  auto config = build_app_config(options.settings);
  if (!config) {
    std::fprintf(stderr, "Zorvane: building the generated shell configuration failed: %s\n", config.error().c_str());
    exit_now(kFatalStatus);
  }
  // Resolved before anything runs: an update replaces the file while this copy runs.
  const auto executable = current_executable();
  ExitHandling exit_handling;
  context::TrackedChildKillers child_killers;
  auto outcome = shell.run(
      *config, [&](Shell& s) { return set_up(s, *config, runtime, options, exit_handling, child_killers); },
      [&](ExitRequest& request) { exit_handling.on_exit_request(request); });
  if (!outcome) {
    std::fprintf(stderr, "Zorvane: %s\n", outcome.error().c_str());
    kill_tracked_children(child_killers);
    exit_now(kFatalStatus);
  }
  return {*outcome, std::move(child_killers), executable};
}

void end_process(const AppExit& exit) {
  kill_tracked_children(exit.child_killers);
  if (exit.outcome.restart) {
    auto relaunched = exit.executable.empty() ? Status(fail("Cannot restart: this program's executable is unknown"))
                                              : relaunch_after_exit(exit.executable);
    if (!relaunched) std::fprintf(stderr, "Zorvane: %s\n", relaunched.error().c_str());
  }
  exit_now(exit.outcome.status);
}

}  // namespace zv::shell
