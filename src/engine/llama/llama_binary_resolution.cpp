/*
 * Collects what the probe needs to pick a llama-server binary: the managed path of the build,
 * whether that build is the default one, and the candidate paths. The candidates come from the
 * configured directories or, when none are configured, from HOME and PATH.
 */
#include "engine/llama/llama_binary_resolution.hpp"

#include <cstdlib>

#include "capability/llama_binary_probe.hpp"
#include "engine/llama/llama_server_manager.hpp"

namespace zv::engine::llama {

namespace fs = std::filesystem;

namespace {

// Keeps an unset variable apart from one set to an empty string, and copies the text out of the
// process environment.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

// The probe's candidates are full paths; the file name is cut off here because
// llama_server_candidates_in appends it again.
std::vector<fs::path> default_binary_search_dirs() {
  std::vector<fs::path> dirs;
  for (const auto& candidate : capability::llama_server_candidates(environment("HOME"), environment("PATH"))) {
    dirs.push_back(candidate.parent_path());
  }
  return dirs;
}

std::vector<fs::path> llama_server_candidates_in(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> out;
  for (const auto& dir : dirs) {
    // A relative entry would resolve against the current working directory, so it is skipped.
    if (dir.is_absolute()) out.push_back(dir / "llama-server");
  }
  return out;
}

// Not a coroutine: everything the probe needs is copied into its own frame before the caller's arguments go.
boost::asio::awaitable<std::optional<fs::path>> resolve_llama_server_binary(const fs::path& data_dir,
                                                                            const models::LlamaEngineBuild& build,
                                                                            capability::LlamaBinaryProbe& probe,
                                                                            const std::vector<fs::path>& search_dirs) {
  // The machine's own build stands in for the default build only (a fetched entry's record of it included).
  const bool is_default_build = build.tag == models::default_llama_engine_build().tag;
  return probe.resolve(managed_engine_binary_path(data_dir, build), is_default_build,
                       llama_server_candidates_in(search_dirs));
}

boost::asio::awaitable<std::optional<fs::path>> resolve_llama_server_binary(const fs::path& data_dir,
                                                                            const models::LlamaEngineBuild& build,
                                                                            const LlamaEngineOptions& options) {
  // The directory list may be a temporary that ends with this statement, which is enough because
  // the called overload is no coroutine and reads it before returning.
  return resolve_llama_server_binary(
      data_dir, build, *options.binary_probe,
      options.binary_search_dirs.empty() ? default_binary_search_dirs() : options.binary_search_dirs);
}

}  // namespace zv::engine::llama
