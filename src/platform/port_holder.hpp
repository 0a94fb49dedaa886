#pragma once
// The process holding a port, and whether it is another copy of this application: on macOS one whose command line
// runs it from an application bundle named "Zorvane" or "Zorvane N" (a duplicated copy); on Linux one that runs
// either of this application's executables, wherever that copy is installed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv::platform {

// This application's two executables: the one users start (headless without a display), and the desktop window
// and tray it hands over to on a display.
inline constexpr std::string_view kGatewayExecutableName = "zorvane";
inline constexpr std::string_view kDesktopExecutableName = "zorvane-shell-gtk";

struct PortHolder {
  std::optional<std::uint32_t> pid;                 // none: no listening process could be determined
  std::optional<std::string> command_line;          // trimmed; none when it could not be read
  std::optional<std::filesystem::path> executable;  // none when it could not be read
  std::optional<std::string> process_name;          // what ps shows; none when it could not be read
};

// The process listening on the port of `address` ("127.0.0.1:54321") and what can be read of it.
PortHolder find_port_holder(std::string_view address);

// What can be read of process `pid` as the holder of a port.
PortHolder describe_port_holder(std::uint32_t pid);

// Whether the holder is another copy of this application, by the rule of the platform the program runs on.
bool is_another_copy(const PortHolder& holder);

// The macOS rule, on a command line as the process table shows it.
bool port_holder_is_another_zorvane(std::string_view command_line);

// The Linux rule, on the file a process runs ("/proc/<pid>/exe"): it is named like one of this application's
// executables, also when an update has replaced that file since the process started.
bool is_zorvane_executable(const std::filesystem::path& executable);

// Whether the holder is a copy serving headless, without a window or a tray icon: one that runs the executable users
// start (zorvane), or the desktop executable it handed over to that could not open the display and goes by that
// executable's name (name_this_process_headless).
bool is_headless_copy(const PortHolder& holder);

// Names the calling process after the executable that serves headless (what ps and /proc/<pid>/comm show): the
// desktop executable does so when it serves without a window, so that a second copy tells it from a copy that
// shows one. Called on the main thread, whose name is the process's.
void name_this_process_headless();

}  // namespace zv::platform
