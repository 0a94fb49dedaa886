/*
 * Finds a usable llama-server binary as a coroutine, so waiting for a child's help text suspends
 * the caller. Candidates go through resolve in order of preference, is_usable_candidate answers
 * for each, and help_text does the actual run. Answers are shared through a map guarded by a mutex
 * and last as long as the object.
 */
#include "capability/llama_binary_probe.hpp"

#include <system_error>

#include "util/utf8.hpp"

namespace zv::capability {

std::vector<std::filesystem::path> llama_server_candidates(const std::optional<std::string>& home,
                                                           const std::optional<std::string>& path_env) {
  std::vector<std::filesystem::path> out;
  // An empty home is not absolute either, so it is skipped as well.
  if (home && std::filesystem::path(*home).is_absolute())
    out.push_back(std::filesystem::path(*home) / ".local/bin/llama-server");
  out.emplace_back("/opt/homebrew/bin/llama-server");
  out.emplace_back("/usr/local/bin/llama-server");
  if (path_env) {
    std::size_t start = 0;
    // The <= also visits what follows a trailing colon: "/a:" yields "/a" and then an empty entry,
    // which is dropped.
    while (start <= path_env->size()) {
      const std::size_t end = std::min(path_env->find(':', start), path_env->size());
      const std::string dir = path_env->substr(start, end - start);
      // An empty PATH entry means the current directory, a relative one a place under it: never searched.
      if (std::filesystem::path(dir).is_absolute()) out.push_back(std::filesystem::path(dir) / "llama-server");
      start = end + 1;
    }
  }
  return out;
}

LlamaBinaryProbe::LlamaBinaryProbe(std::shared_ptr<const Clock> clock, HelpRunner runner,
                                   std::chrono::milliseconds limit)
    : runner_(std::move(runner)) {
  // The clock and limit matter only for this default; a runner passed in replaces both.
  if (!runner_) {
    runner_ = [clock = std::move(clock), limit](const std::filesystem::path& path) {
      return platform::run_tool(path, {"--help"}, platform::ToolLimits{limit}, clock);
    };
  }
}

// The path is taken by value so that it lives in the coroutine frame across the suspension.
boost::asio::awaitable<bool> LlamaBinaryProbe::is_usable_candidate(std::filesystem::path path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) co_return false;
  {
    // The guard's scope ends before the co_await: a mutex held over a suspension could be released
    // on another thread.
    std::lock_guard guard(mutex_);
    if (const auto it = answers_.find(path); it != answers_.end()) co_return it->second;
  }
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto asking = help_text(path);
  const auto help = co_await std::move(asking);
  const bool usable = help && help->find("--cache-ram") != std::string::npos;
  std::lock_guard guard(mutex_);
  // Coroutines that missed the map together each run the child, and the last to finish sets the
  // answer. An incomplete run is stored as unusable and not retried.
  answers_.insert_or_assign(path, usable);
  co_return usable;
}

boost::asio::awaitable<std::optional<std::string>> LlamaBinaryProbe::help_text(std::filesystem::path path) {
  const platform::ToolOutput run = co_await runner_(path);
  if (!run.completed()) co_return std::nullopt;
  // Both streams are joined, so the flag is found whichever one the help is printed to.
  co_return util::lossy_utf8(run.out + run.err);
}

boost::asio::awaitable<std::optional<std::filesystem::path>> LlamaBinaryProbe::resolve(
    std::filesystem::path managed_binary, bool is_default_build, std::vector<std::filesystem::path> candidates) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(managed_binary, ec)) co_return managed_binary;
  // Other builds accept the managed binary or nothing; candidates are not even asked.
  if (!is_default_build) co_return std::nullopt;
  for (const auto& candidate : candidates) {
    // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
    auto asking = is_usable_candidate(candidate);
    // One candidate at a time, so those after the first usable one are never started.
    if (co_await std::move(asking)) co_return candidate;
  }
  co_return std::nullopt;
}

}  // namespace zv::capability
