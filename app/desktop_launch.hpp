#pragma once
// The desktop window and tray live in an executable of their own, installed beside zorvane, so that the headless
// gateway never loads GTK, WebKit or X. zorvane hands over to it (same process, same arguments-free start) when the
// session has a display.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv::app {

// The executable named `name` in the directory of the running one; none when that cannot be resolved.
std::optional<std::filesystem::path> executable_beside_this_one(std::string_view name);

// The display the session names, as its variables say it ("DISPLAY=:0", "DISPLAY=:0 or WAYLAND_DISPLAY=wayland-0");
// empty when neither $DISPLAY nor $WAYLAND_DISPLAY is set to a text that is not empty.
std::string session_display();

// Whether the session names a display.
bool session_has_display();

// On a session with a display, replaces this process by the desktop executable beside it. Returns when there is
// no display, no desktop executable (a build without the desktop backend) or the exec fails (said on stderr):
// the caller then runs headless.
void exec_desktop_if_display();

}  // namespace zv::app
