#include "desktop_launch.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/port_holder.hpp"
#include "util/utf8.hpp"

namespace zv::app {

namespace fs = std::filesystem;

std::optional<fs::path> executable_beside_this_one(std::string_view name) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.parent_path() / name;
}

std::string session_display() {
  std::string named;
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    if (!named.empty()) named += " or ";
    named += fmt::format("{}={}", variable, util::lossy_utf8(value));
  }
  return named;
}

bool session_has_display() { return !session_display().empty(); }

void exec_desktop_if_display() {
  if (!session_has_display()) return;
  const auto desktop = executable_beside_this_one(platform::kDesktopExecutableName);
  if (!desktop || ::access(desktop->c_str(), X_OK) != 0) return;
  // A desktop executable that is this very file (renamed or replaced) would hand over to itself for ever.
  std::error_code ec;
  if (fs::equivalent(*desktop, "/proc/self/exe", ec)) return;
  std::string program = desktop->string();
  char* argv[] = {program.data(), nullptr};
  ::execv(program.c_str(), argv);
  std::fprintf(stderr, "Zorvane: couldn't start the desktop window (%s: %s) \u2014 running headless.\n",
               program.c_str(), std::strerror(errno));
}

}  // namespace zv::app
