#pragma once
// When the gateway cannot start: which process listens on its port, whether that is another copy of this
// application, the dialog that tells the user, and the exit that follows (status 0 when another copy already
// serves, 1 otherwise).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace zv::shell {

struct PortHolder {
  std::optional<std::uint32_t> pid;         // none: no listening process could be determined
  std::optional<std::string> command_line;  // trimmed; none when it could not be read
  bool runs_this_application = false;       // the process runs one of this application's executables
};

// The process listening on 127.0.0.1:`port` and what can be read of it; `executables` are this application's.
PortHolder find_port_holder(std::uint16_t port, std::span<const std::filesystem::path> executables);

// Another copy of this application: a command line in its application bundle, or one of its executables.
bool is_another_copy(const PortHolder& holder);

// The sentence naming the holder, ending with a blank line.
std::string holder_description(const PortHolder& holder);

struct StartupDialog {
  MessageKind kind = MessageKind::Error;
  std::string title;
  std::string message;
  int exit_status = 1;
};

// The dialog for a gateway that could not start at `address` ("127.0.0.1:54321") with `start_error`.
StartupDialog port_conflict_dialog(const PortHolder& holder, std::string_view address, std::string_view start_error);

// Finds the holder of the address's port, shows the dialog and asks the shell to exit with its status. A holder
// that runs one of `executables` is another copy of this application.
void run_port_conflict_check(Shell& shell, std::string_view address, std::string_view start_error,
                             std::span<const std::filesystem::path> executables);

}  // namespace zv::shell
