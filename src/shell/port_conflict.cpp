#include "shell/port_conflict.hpp"

#include <fmt/format.h>

#include "platform/port_holder.hpp"
#include "platform/process_table.hpp"
#include "platform/tool_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::shell {

namespace {

constexpr std::size_t kShownCommandLineChars = 200;

std::optional<std::uint16_t> port_of(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = platform::parse_unsigned(address.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace

PortHolder find_port_holder(std::uint16_t port, std::span<const std::filesystem::path> executables) {
  PortHolder holder;
  const auto pid = platform::find_pid_listening_on(port);
  if (!pid) return holder;
  holder.pid = static_cast<std::uint32_t>(*pid);
  if (auto raw = platform::pid_command_line(*pid)) {
    const auto text = util::lossy_utf8(*raw);
    if (const auto trimmed = util::trim_ws(text); !trimmed.empty()) holder.command_line = std::string(trimmed);
  }
  holder.runs_this_application = platform::runs_one_of(*pid, executables);
  return holder;
}

bool is_another_copy(const PortHolder& holder) {
  if (holder.command_line && platform::port_holder_is_another_zorvane(*holder.command_line)) return true;
  return holder.pid.has_value() && holder.runs_this_application;
}

std::string holder_description(const PortHolder& holder) {
  if (!holder.pid) return "Zorvane could not determine which process is using it.\n\n";
  if (!holder.command_line) {
    return fmt::format("It is being used by process {}, whose command line could not be read.\n\n", *holder.pid);
  }
  return fmt::format("It is being used by process {}:\n{}\n\n", *holder.pid,
                     util::first_chars(*holder.command_line, kShownCommandLineChars));
}

StartupDialog port_conflict_dialog(const PortHolder& holder, std::string_view address, std::string_view start_error) {
  if (is_another_copy(holder)) {
    return {MessageKind::Info, "Zorvane is already running",
            "Zorvane is already running, and its gateway is serving on this port.\n\nLook for the existing Zorvane "
            "window \u2014 if it is hidden, choose \"Open Zorvane\" in the menu of the Zorvane icon in the system "
            "tray. This extra copy will close now; nothing was changed and the running copy is unaffected.",
            0};
  }
  return {MessageKind::Error, "Zorvane \u2014 Gateway couldn't start",
          fmt::format("Zorvane couldn't start because port {} is already in use.\n\n{}Quit that process and relaunch "
                      "Zorvane.\n\nDetails: {}",
                      address, holder_description(holder), start_error),
          1};
}

void run_port_conflict_check(Shell& shell, std::string_view address, std::string_view start_error,
                             std::span<const std::filesystem::path> executables) {
  PortHolder holder;
  if (const auto port = port_of(address)) holder = find_port_holder(*port, executables);
  const auto dialog = port_conflict_dialog(holder, address, start_error);
  shell.show_message(dialog.kind, dialog.title, dialog.message);
  shell.request_exit(dialog.exit_status);
}

}  // namespace zv::shell
