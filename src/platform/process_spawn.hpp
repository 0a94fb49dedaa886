#pragma once
// The one way this program starts a child process: an argument vector run as it is (never through a shell), in a
// process group of its own, with the signals it may have inherited as ignored or blocked set back to their
// defaults, standard input from /dev/null, and no descriptor of this process beyond the three standard ones. The
// last matters: a child that inherited the gateway's listening socket would keep the port after the gateway died.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zv::platform {

struct SpawnRequest {
  std::filesystem::path program;      // absolute path
  std::vector<std::string> args;      // without the program name
  std::vector<std::string> env;       // the child's whole environment, "NAME=value"
  int stdout_fd = -1;                 // -1: /dev/null
  int stderr_fd = -1;                 // -1: /dev/null
  bool owner_only_files = false;      // the child starts with umask 077
  std::filesystem::path working_dir;  // empty: this process's own
};

struct SpawnedProcess {
  pid_t pid = -1;
  int pidfd = -1;  // owned by the caller; waits and kills through it never reach a reused PID
};

// Starts the child; the error is the operating system's text. A child whose pidfd cannot be opened is killed and
// reaped before the error returns.
Result<SpawnedProcess> spawn_process(const SpawnRequest& request);

// This process's environment with `overrides` ("NAME", "value") set on top of it.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace zv::platform
