#pragma once
// Whether the process holding the gateway port is another copy of this application, judged from its
// command line as the process table shows it (an application bundle path on macOS), or on Linux from the
// executable file it runs.

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string_view>

namespace zv::platform {

bool port_holder_is_another_zorvane(std::string_view command_line);

// Whether process `pid` runs one of `executables`: the same file ("/proc/<pid>/exe" and the path name one file,
// wherever it was started from), or a file that lay at one of their paths and was replaced since the process
// started (as an update replaces it). False when its executable cannot be read.
bool runs_one_of(pid_t pid, std::span<const std::filesystem::path> executables);

}  // namespace zv::platform
