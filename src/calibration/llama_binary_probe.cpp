/*
 * Finds a llama-server binary to run, blocking the calling thread while it asks. The candidate
 * list feeds resolve, which prefers the managed binary and otherwise takes the first candidate
 * whose help text mentions the needed flag. Answers are kept per path under a mutex for the life
 * of the probe object, failures and timeouts included.
 */
#include "calibration/llama_binary_probe.hpp"

#include <system_error>

namespace zv::calibration {

std::vector<std::filesystem::path> llama_server_candidates(const std::optional<std::string>& home,
                                                           const std::optional<std::string>& path_env) {
  std::vector<std::filesystem::path> out;
  if (home && !home->empty()) out.push_back(std::filesystem::path(*home) / ".local/bin/llama-server");
  out.emplace_back("/opt/homebrew/bin/llama-server");
  out.emplace_back("/usr/local/bin/llama-server");
  if (path_env) {
    std::size_t start = 0;
    // The <= lets the last segment through: "/a::/b" yields "/a", an empty entry that is skipped,
    // then "/b".
    while (start <= path_env->size()) {
      const std::size_t end = std::min(path_env->find(':', start), path_env->size());
      const std::string dir = path_env->substr(start, end - start);
      // An empty PATH entry means the current directory: never searched for an engine binary.
      if (!dir.empty()) out.push_back(std::filesystem::path(dir) / "llama-server");
      start = end + 1;
    }
  }
  return out;
}

LlamaBinaryProbe::LlamaBinaryProbe(HelpRunner runner) : runner_(std::move(runner)) {
  if (!runner_) {
    runner_ = [](const std::filesystem::path& path) { return run_probe(path, {"--help"}, LLAMA_HELP_PROBE_LIMIT); };
  }
}

bool LlamaBinaryProbe::is_usable_candidate(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  {
    std::lock_guard guard(mutex_);
    if (const auto it = answers_.find(path); it != answers_.end()) return it->second;
  }
  // Runs without the lock, so a slow child does not hold up lookups of other paths.
  const auto run = runner_(path);
  const bool usable = run.ok() && !run->timed_out && run->output.find("--cache-ram") != std::string::npos;
  std::lock_guard guard(mutex_);
  // Two threads may have probed the same path at once; emplace keeps the first answer and both
  // return it.
  return answers_.emplace(path, usable).first->second;
}

std::optional<std::filesystem::path> LlamaBinaryProbe::resolve(const std::filesystem::path& managed_binary,
                                                               bool is_default_build,
                                                               const std::vector<std::filesystem::path>& candidates) {
  std::error_code ec;
  // Accepted on existence alone, without a help run.
  if (std::filesystem::is_regular_file(managed_binary, ec)) return managed_binary;
  if (!is_default_build) return std::nullopt;
  for (const auto& candidate : candidates) {
    if (is_usable_candidate(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace zv::calibration
