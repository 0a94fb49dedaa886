#pragma once
// What the process table says about other processes, read from /proc: who listens on a loopback port, a
// process's command line, owner, executable, name, environment and start time. Every reader answers none when the
// process is gone or its entry cannot be read.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv::platform {

// The PID of the process listening on 127.0.0.1:port or 0.0.0.0:port, none when it cannot be found.
std::optional<pid_t> find_pid_listening_on(std::uint16_t port);

// The command line with its arguments joined by spaces.
std::optional<std::string> pid_command_line(pid_t pid);

// The real user id ("Uid:" of /proc/<pid>/status).
std::optional<uid_t> process_uid(pid_t pid);

// The executable the process runs (/proc/<pid>/exe).
std::optional<std::filesystem::path> process_executable(pid_t pid);

// The name the process goes by (/proc/<pid>/comm, what ps shows): the file name it was started as, cut to 15
// bytes, unless the process has renamed itself since.
std::optional<std::string> process_name(pid_t pid);

// The environment the process was started with, "NAME=value" each; readable for this user's own processes only.
std::optional<std::vector<std::string>> process_environment(pid_t pid);

// The start time in clock ticks since boot (field 22 of /proc/<pid>/stat): with the PID, it names one process.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

}  // namespace zv::platform
