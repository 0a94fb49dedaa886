#pragma once
// Which llama-server runs a GGUF model's engine build: the managed install of that build when its binary is on
// disk, else, for the default build only, the first of the machine's own builds whose "--help" mentions
// "--cache-ram" (a build too old for the command line the gateway passes is passed over). The probe of each
// path is asked once per process; the answers live in the probe object the manager holds.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <vector>

#include "models/llama_catalog.hpp"

namespace zv::capability {
class LlamaBinaryProbe;
}

namespace zv::engine::llama {

struct LlamaEngineOptions;

// The user's "~/.local/bin", "/opt/homebrew/bin", "/usr/local/bin", then the absolute entries of PATH.
std::vector<std::filesystem::path> default_binary_search_dirs();

// "<dir>/llama-server" for each absolute directory, in order.
std::vector<std::filesystem::path> llama_server_candidates_in(const std::vector<std::filesystem::path>& dirs);

// Never fails: a missing, unreadable or unfit candidate is only skipped. The probe must outlive the wait.
boost::asio::awaitable<std::optional<std::filesystem::path>> resolve_llama_server_binary(
    const std::filesystem::path& data_dir, const models::LlamaEngineBuild& build, capability::LlamaBinaryProbe& probe,
    const std::vector<std::filesystem::path>& search_dirs);

// The same with the manager's probe (never null in a manager's options) and search directories.
boost::asio::awaitable<std::optional<std::filesystem::path>> resolve_llama_server_binary(
    const std::filesystem::path& data_dir, const models::LlamaEngineBuild& build, const LlamaEngineOptions& options);

}  // namespace zv::engine::llama
