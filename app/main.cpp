// The zorvane executable: started without arguments, on a desktop it hands over to the window-and-tray executable
// beside it (zorvane-shell-gtk); without a display, or in a build without that executable, it runs as the headless
// gateway until SIGINT or SIGTERM. It links no GUI library itself. "--help" and "--version" answer and end.
#include "command_line.hpp"
#include "desktop_launch.hpp"
#include "headless.hpp"
#include "platform/port_holder.hpp"

int main(int argc, char** argv) {
  if (auto status = zv::app::answer_command_line(zv::platform::kGatewayExecutableName, argc, argv)) return *status;
  zv::app::exec_desktop_if_display();
  return zv::app::run_headless();
}
