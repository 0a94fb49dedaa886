#pragma once
// Runs a program found on PATH as a child process, with an argument vector and extra environment entries, and
// collects what it prints: the tests that hand a running gateway to a Node test file use it.

#include <string>
#include <vector>

namespace zv::testing {

struct ProgramRun {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);

}  // namespace zv::testing
