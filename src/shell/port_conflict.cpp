#include "shell/port_conflict.hpp"

#include <fmt/format.h>

#include "shell/app_config.hpp"
#include "util/utf8.hpp"

namespace zv::shell {

namespace {

constexpr std::size_t kShownCommandLineChars = 200;

// Where the user finds the copy that holds the port: its window and tray icon, or, for a copy serving headless,
// its dashboard in a browser.
std::string where_to_find_the_running_copy(const PortHolder& holder, std::string_view address) {
  if (platform::is_headless_copy(holder)) {
    return fmt::format("The running copy has no window: open its dashboard at {} in your browser.",
                       dashboard_url(address));
  }
  return "Look for the existing Zorvane window \u2014 if it is hidden, choose \"Open Zorvane\" in the menu of the "
         "Zorvane icon in the system tray.";
}

}  // namespace

std::string holder_description(const PortHolder& holder) {
  if (!holder.pid) return "Zorvane could not determine which process is using it.\n\n";
  if (!holder.command_line) {
    return fmt::format("It is being used by process {}, whose command line could not be read.\n\n", *holder.pid);
  }
  return fmt::format("It is being used by process {}:\n{}\n\n", *holder.pid,
                     util::first_chars(*holder.command_line, kShownCommandLineChars));
}

StartupDialog port_conflict_dialog(const PortHolder& holder, std::string_view address, std::string_view start_error) {
  if (platform::is_another_copy(holder)) {
    return {MessageKind::Info, "Zorvane is already running",
            fmt::format("Zorvane is already running, and its gateway is serving on this port.\n\n{} This extra copy "
                        "will close now; nothing was changed and the running copy is unaffected.",
                        where_to_find_the_running_copy(holder, address)),
            0};
  }
  return {MessageKind::Error, "Zorvane \u2014 Gateway couldn't start",
          fmt::format("Zorvane couldn't start because port {} is already in use.\n\n{}Quit that process and relaunch "
                      "Zorvane.\n\nDetails: {}",
                      address, holder_description(holder), start_error),
          1};
}

void run_port_conflict_check(Shell& shell, std::string_view address, std::string_view start_error) {
  const auto dialog = port_conflict_dialog(platform::find_port_holder(address), address, start_error);
  shell.show_message(dialog.kind, dialog.title, dialog.message);
  shell.request_exit(dialog.exit_status);
}

}  // namespace zv::shell
