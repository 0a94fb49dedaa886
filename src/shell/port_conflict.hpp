#pragma once
// When the gateway cannot start on the desktop: the dialog that tells the user who holds its port (another copy of
// this application, or another program), and the exit that follows (status 0 when another copy already serves, 1
// otherwise).

#include <string>
#include <string_view>

#include "platform/port_holder.hpp"
#include "shell/shell.hpp"

namespace zv::shell {

using platform::PortHolder;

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

// Finds the holder of the address's port, shows the dialog and asks the shell to exit with its status.
void run_port_conflict_check(Shell& shell, std::string_view address, std::string_view start_error);

}  // namespace zv::shell
