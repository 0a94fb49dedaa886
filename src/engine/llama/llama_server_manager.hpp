#pragma once
// The registry of llama-server processes: one instance per model id started during the run (never removed),
// the start of a model with its checks, sizing, launch and readiness, its stop, the status reads that notice a
// server that died on its own, and the model list of the running ones.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/async_mutex.hpp"
#include "engine/engine_manager.hpp"
#include "engine/llama/llama_binary_resolution.hpp"
#include "engine/llama/llama_instance.hpp"
#include "engine/llama/llama_neighbours.hpp"
#include "engine/llama/llama_setup.hpp"
#include "engine/readiness.hpp"
#include "models/llama_catalog.hpp"
#include "models/provider_shared.hpp"
#include "util/clock.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::engine::llama {

struct LlamaEngineOptions {
  std::shared_ptr<const Clock> clock;           // null: the system clock
  std::shared_ptr<LlamaNeighbours> neighbours;  // null: NoLlamaNeighbours
  std::shared_ptr<LlamaSetup> setup;            // null: NoLlamaSetup; GGUF set-up attaches its own
  std::uint16_t port_block_start = 8714;
  // Where a llama-server outside the managed build directory is looked for, in order. Empty: the user's
  // "~/.local/bin", "/opt/homebrew/bin", "/usr/local/bin", then the absolute entries of PATH.
  std::vector<std::filesystem::path> binary_search_dirs;
  // Whether a machine's own llama-server knows "--cache-ram", asked once per path, and what the executable a start
  // runs says in its help (for flags only some builds have). Null: one of the manager's own.
  std::shared_ptr<capability::LlamaBinaryProbe> binary_probe;
  ReadinessTiming readiness;
  std::chrono::nanoseconds supervisor_tick = std::chrono::seconds(15);  // 0: no supervisor task
  std::chrono::nanoseconds stop_confirm_limit = std::chrono::seconds(10);
  // How long a start waits for the machine-capability check, which touches the data directory.
  std::chrono::nanoseconds capability_check_limit = std::chrono::seconds(30);
};

inline constexpr std::string_view kStderrLogName = "llama_server_stderr.log";

class LlamaServerManager : public EngineManager<LlamaServerManager, LlamaInstance, ServerStatus> {
 public:
  explicit LlamaServerManager(LlamaEngineOptions options);

  const LlamaEngineOptions& options() const { return options_; }
  // GGUF set-up is wired after the engine; it attaches itself before the gateway starts.
  void attach_setup(std::shared_ptr<LlamaSetup> setup);
  std::shared_ptr<LlamaSetup> setup() const;
  async::AsyncMutex& start_lock() { return start_lock_; }

  // Brings the model up; the outcome is the instance's status and the Live Log. Cancelled through asio (a caller's
  // bound, a client that went away), every wait in it ends at once; an engine it spawned is killed and reaped on
  // the way out, and an attempt that had begun is marked failed.
  boost::asio::awaitable<void> start(context::AppCtx& ctx, const models::LlamaModelSpec& spec,
                                     settings::LlamaTuning tuning, std::optional<std::uint64_t> context_override);
  // The text a start with these arguments would be refused with because the machine can never hold the model: the
  // hard block of its capability check, which rests on the machine's total memory alone, so that no stop changes
  // it. None when the check does not block, checks nothing, or does not finish within the start's limit.
  boost::asio::awaitable<std::optional<std::string>> hardware_refusal(
      context::AppCtx& ctx, const models::LlamaModelSpec& spec, settings::LlamaTuning tuning,
      std::optional<std::uint64_t> context_override) const;
  // True when nothing is left running for the model.
  boost::asio::awaitable<bool> stop(context::AppCtx& ctx, std::string model_id);
  // Stops every instance that is starting, running or still records a process, one after the other.
  boost::asio::awaitable<void> stop_all(context::AppCtx& ctx);

  boost::asio::awaitable<ServerStatus> status_for_instance(std::shared_ptr<LlamaInstance> instance);
  boost::asio::awaitable<std::vector<ServerStatus>> status_all_with_rss();
  // One row per listed instance that names a model of the catalog.
  boost::asio::awaitable<std::vector<models::Model>> list_models(Listed listed = Listed::every_named);

 private:
  friend EngineManager;  // opens each start through the two below
  boost::asio::awaitable<std::shared_ptr<LlamaInstance>> get_or_create_instance(const std::string& model_id);
  boost::asio::awaitable<void> reallocate_port_if_taken(context::AppCtx& ctx, const models::LlamaModelSpec& spec,
                                                        const std::shared_ptr<LlamaInstance>& instance);

  LlamaEngineOptions options_;
  mutable std::mutex setup_mutex_;
  std::shared_ptr<LlamaSetup> setup_;
  async::AsyncMutex start_lock_;
};

// Resident memory of a process in bytes, none when it cannot be read.
std::optional<std::uint64_t> read_process_rss_bytes(pid_t pid);
// `ps -o rss=` output (KiB) in bytes: optional "+", digits only after trimming; none otherwise.
std::optional<std::uint64_t> parse_rss_kib(std::string_view text);

std::filesystem::path managed_engine_binary_path(const std::filesystem::path& data_dir,
                                                 const models::LlamaEngineBuild& build);

// Holds the model file's header against the catalog before a start: the refusal text when the file's
// architecture is not the one the fetched entry declares; none otherwise (unreadable headers and dense/MoE
// disagreements are only logged).
boost::asio::awaitable<std::optional<std::string>> cross_check_gguf_header(context::AppCtx& ctx,
                                                                           const models::LlamaModelSpec& spec,
                                                                           const std::filesystem::path& model_file);

// Whether a model's files are on disk: its GGUF file, and its projector when the model takes images.
bool model_files_present(const std::filesystem::path& data_dir, const models::LlamaModelSpec& spec);

}  // namespace zv::engine::llama
