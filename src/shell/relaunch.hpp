#pragma once
// Starting the application again after it has exited (a restart after an update): a small waiter process is
// forked now; once this process has ended, it drops every inherited descriptor but the standard three and
// executes the application's executable, without arguments, in its own session.

#include <filesystem>

#include "util/result.hpp"

namespace zv::shell {

// The executable this process was started from, resolved now (an update may later put a new file at that path);
// empty when it cannot be read.
std::filesystem::path current_executable();

// Forks the waiter that starts `executable` once this process has exited.
Status relaunch_after_exit(const std::filesystem::path& executable);

}  // namespace zv::shell
