// The zorvane executable: takes no arguments. On a desktop it hands over to the window-and-tray executable beside
// it (zorvane-shell-gtk); without a display, or in a build without that executable, it runs as the headless
// gateway until SIGINT or SIGTERM. It links no GUI library itself.
#include "desktop_launch.hpp"
#include "headless.hpp"

int main() {
  zv::app::exec_desktop_if_display();
  return zv::app::run_headless();
}
