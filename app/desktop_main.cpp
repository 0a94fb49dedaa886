// The zorvane-shell-gtk executable, which zorvane hands over to on a desktop: the window and the tray around the
// gateway, ending with the tray's Quit. When the display cannot be opened after all it runs as the headless
// gateway, says so, and goes by zorvane's name, so that a second copy knows it has no window. "--help" and
// "--version" answer and end, as zorvane's do.
#include <filesystem>
#include <memory>

#include "command_line.hpp"
#include "composition/composition.hpp"
#include "desktop_launch.hpp"
#include "gateway/gateway.hpp"
#include "headless.hpp"
#include "platform/port_holder.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/startup.hpp"
#include "update/updater.hpp"

int main(int argc, char** argv) {
  if (auto status = zv::app::answer_command_line(zv::platform::kDesktopExecutableName, argc, argv)) return *status;
  auto desktop = zv::shell::gtk::GtkShell::open();
  if (!desktop) {
    zv::platform::name_this_process_headless();
    return zv::app::run_headless(zv::app::session_display());
  }
  zv::gateway::Runtime runtime;
  runtime.start_background();
  // Updates replace this executable, the only one that installs them (the headless gateway never does); restarts
  // start zorvane, the executable users start, which hands over to the new one.
  auto launcher = zv::app::executable_beside_this_one(zv::platform::kGatewayExecutableName);
  if (launcher && !std::filesystem::exists(*launcher)) launcher.reset();
  zv::composition::CompositionOptions composition;
  auto updater = std::make_shared<std::shared_ptr<zv::update::Updater>>();
  zv::shell::AppOptions options;
  options.gateway_config = [updater, composition](const std::filesystem::path& data_dir) {
    zv::context::GatewayConfig config;
    config.app_data_dir = data_dir;
    *updater = zv::composition::compose_gateway(config, composition).updater;
    return config;
  };
  // The update check needs the shell's handle: it starts once the shell has stored it.
  options.started_tasks.push_back([updater](const zv::shell::StartedApp& app) {
    if (*updater) (*updater)->start_check_loop(app.ctx, app.handle.control);
  });
  auto exit = zv::shell::run(*desktop, runtime, std::move(options));
  if (launcher) exit.executable = *launcher;
  zv::shell::end_process(exit);
}
