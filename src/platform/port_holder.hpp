#pragma once
// Whether the process holding the gateway port is another copy of this application, judged from its
// command line as the process table shows it (an application bundle path on macOS), or on Linux from the
// executable file it runs.

#include <sys/types.h>

#include <string_view>

namespace zv::platform {

bool port_holder_is_another_zorvane(std::string_view command_line);

// Whether process `pid` runs the same executable file as this process ("/proc/<pid>/exe" and ours name one file,
// wherever it was started from); false when either cannot be read.
bool runs_this_executable(pid_t pid);

}  // namespace zv::platform
