#pragma once
// Runs a short-lived probe child (a tool asked for its version or help text) with an argument vector, never
// through a shell: stdin from /dev/null, standard output and standard error joined in one pipe, its own process
// group. A child that runs over its time limit is killed with its whole group and reaped; a child is always
// reaped before this returns. Blocking: call it on the blocking pool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zv::calibration {

struct ProbeRun {
  std::string output;            // standard output and standard error as they arrived, cut at the size limit
  bool timed_out = false;        // killed at the time limit
  std::optional<int> exit_code;  // none when killed by a signal
};

inline constexpr std::size_t PROBE_OUTPUT_LIMIT = 1 << 20;

// Fails only when the child cannot be started.
Result<ProbeRun> run_probe(const std::filesystem::path& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds time_limit);

}  // namespace zv::calibration
