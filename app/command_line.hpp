#pragma once
// The command line of both executables. Started without arguments they run; "--help" prints the usage and
// "--version" the version on standard output, and anything else prints the usage on standard error. Answered
// before anything else runs, so that asking starts nothing: no listener, no data folder, no hand-over to the
// desktop executable.

#include <optional>
#include <string>
#include <string_view>

namespace zv::app {

// What `program` (zorvane or zorvane-shell-gtk) is and takes: the dashboard's address, the data folder as this
// session resolves it (not created) and the desktop executable beside this one.
std::string usage_text(std::string_view program);

// None when there are no arguments (the program runs); otherwise the status to end with once the answer is
// printed: 0 for "--help" and "--version", 2 for any other command line.
std::optional<int> answer_command_line(std::string_view program, int argc, const char* const* argv);

}  // namespace zv::app
