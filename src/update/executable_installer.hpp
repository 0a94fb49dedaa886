#pragma once
// Installs an update on Linux: the package is the new executable. It is written to a fresh file beside the one it
// replaces and renamed over it in one step, so the path always holds a complete executable; the replaced one is
// kept as "<name>.previous" until the next start of the program removes it.

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace zv::update {

// The running program's executable, resolved once (at the first call) so that it still names the installed path
// after an update has replaced the file.
const std::filesystem::path& running_executable();

std::filesystem::path previous_executable_path(const std::filesystem::path& executable);

// Replaces `executable` by `bytes`, with the replaced file's permission bits (0755 when there was none). Blocking.
Status install_executable(const std::filesystem::path& executable, std::string_view bytes);

// Removes the executable an earlier install kept, if any. Never fails.
void remove_previous_executable(const std::filesystem::path& executable);

}  // namespace zv::update
