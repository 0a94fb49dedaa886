// The zorvane executable: takes no arguments. On a desktop it opens the window and the tray around the gateway
// and exits from the tray's Quit; without a display it runs as the headless gateway until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "composition/composition.hpp"
#include "composition/gateway_start.hpp"
#include "gateway/gateway.hpp"
#include "shell/startup.hpp"
#include "update/updater.hpp"
#ifdef ZV_DESKTOP_SHELL
#include "shell/gtk/gtk_shell.hpp"
#endif

int main() {
#ifdef ZV_DESKTOP_SHELL
  if (auto desktop = zv::shell::gtk::GtkShell::open()) {
    zv::gateway::Runtime runtime;
    runtime.start_background();
    auto updater = std::make_shared<std::shared_ptr<zv::update::Updater>>();
    zv::shell::AppOptions options;
    options.gateway_config = [updater](const std::filesystem::path& data_dir) {
      zv::context::GatewayConfig config;
      config.app_data_dir = data_dir;
      *updater = zv::composition::compose_gateway(config).updater;
      return config;
    };
    // The update check needs the shell's handle: it starts once the shell has stored it.
    options.started_tasks.push_back([updater](const zv::shell::StartedApp& app) {
      if (*updater) (*updater)->start_check_loop(app.ctx, app.handle.control);
    });
    zv::shell::end_process(zv::shell::run(*desktop, runtime, std::move(options)));
  }
#endif
  auto config = zv::context::GatewayConfig::defaults();
  if (!config) {
    std::fprintf(stderr, "Zorvane: %s\n", config.error().c_str());
    return EXIT_FAILURE;
  }
  zv::composition::compose_gateway(*config);
  zv::gateway::Runtime runtime;
  auto started = zv::composition::start_gateway(runtime, std::move(config).value());
  if (!started) return EXIT_FAILURE;
  runtime.run();
  return EXIT_SUCCESS;
}
