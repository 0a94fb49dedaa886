#pragma once
// Whether a `llama-server` executable can be found for a GGUF model's engine build: the managed build in the
// application-data directory when that file exists, else, for the default engine build only, the machine's own
// build in the usual places, a candidate counting only when its "--help" output (within 5 seconds) mentions
// "--cache-ram". Each candidate's answer is kept for the life of the process. The same help text tells a start
// whether the executable knows a flag that only some builds have.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tool_runner.hpp"
#include "util/clock.hpp"

namespace zv::capability {

inline constexpr std::chrono::seconds LLAMA_HELP_PROBE_LIMIT{5};

// The places a machine's own build is looked for, in order: "$HOME/.local/bin", the two usual prefixes, then
// every directory of PATH. Only absolute places count: an empty or relative HOME or PATH entry would let the
// working directory decide which program runs.
std::vector<std::filesystem::path> llama_server_candidates(const std::optional<std::string>& home,
                                                           const std::optional<std::string>& path_env);

class LlamaBinaryProbe {
 public:
  using HelpRunner = std::function<boost::asio::awaitable<platform::ToolOutput>(const std::filesystem::path&)>;

  // The runner defaults to `platform::run_tool(path, {"--help"}, limit)` on the given clock.
  explicit LlamaBinaryProbe(std::shared_ptr<const Clock> clock = system_clock(), HelpRunner runner = {},
                            std::chrono::milliseconds limit = LLAMA_HELP_PROBE_LIMIT);

  boost::asio::awaitable<std::optional<std::filesystem::path>> resolve(std::filesystem::path managed_binary,
                                                                       bool is_default_build,
                                                                       std::vector<std::filesystem::path> candidates);

  // A regular file whose help text mentions "--cache-ram"; the answer is kept per path. The lock is held only for
  // the look-up and the store, never while the probe runs.
  boost::asio::awaitable<bool> is_usable_candidate(std::filesystem::path path);

  // What `path --help` prints, standard output then standard error, decoded as UTF-8 with replacement characters;
  // none when it could not be started or did not finish within the limit. Asked afresh on every call. The exit
  // status does not matter: some builds print their help on standard error and exit with an error.
  boost::asio::awaitable<std::optional<std::string>> help_text(std::filesystem::path path);

 private:
  HelpRunner runner_;
  std::mutex mutex_;
  std::map<std::filesystem::path, bool> answers_;
};

}  // namespace zv::capability
