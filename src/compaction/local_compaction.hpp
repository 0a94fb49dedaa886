#pragma once
// Context compaction and prompt-prefix caching as the request road uses them: the compaction pass over the
// serving engine, the summary cache with its source files, the SEG-0 anchors and the recurring-shape cache,
// and prompt-cache priming of llama.cpp models. Built before the gateway starts; `attach` gives it the
// application context once that exists (the gateway's start-up task does).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "compaction/compaction_cache.hpp"
#include "compaction/engine_link.hpp"
#include "compaction/invariant_prefix_cache.hpp"
#include "compaction/seg0_anchor_cache.hpp"
#include "context/compaction_services.hpp"

namespace zv::state {
class AppState;
}
namespace zv::log {
class LogStore;
}
namespace zv::context {
struct GatewayConfig;
}
namespace zv::engine::llama {
class LlamaServerManager;
class LlamaNeighbours;
}  // namespace zv::engine::llama

namespace zv::compaction {

class PrefixPrimer;

inline constexpr std::uint32_t kSeg0FormatVersion = 1;

class LocalCompaction final : public context::CompactionServices {
 public:
  // Without a source directory nothing is persisted and no source can be read back.
  LocalCompaction(std::shared_ptr<const Clock> clock, std::optional<std::filesystem::path> source_dir);
  ~LocalCompaction() override;

  // Takes the state, the Live Log and the blocking pool of the context and seeds the shape cache from the
  // shapes the state file remembers.
  void attach(const std::shared_ptr<context::AppCtx>& ctx);
  // The llama.cpp models' manager, whose status (port, load generation) priming reads.
  void set_llama_manager(std::shared_ptr<engine::llama::LlamaServerManager> manager);

  boost::asio::awaitable<std::optional<std::string>> maybe_compact(context::AppCtx& ctx,
                                                                   context::CompactionRequest request) override;
  std::pair<std::string, bool> anchor_note(const std::string& conversation, const std::string& content_hash,
                                           const std::string& fresh_note) override;
  void observe_shape(context::EngineId engine, const std::string& model, std::uint64_t prefix_fingerprint,
                     const std::optional<json::Value>& system, const std::optional<json::Value>& tools) override;
  void offer_prefix_after_reply(context::AppCtx& ctx, context::EngineId engine,
                                const std::string& native_name) override;
  // After a load that left the model running: primes its recurring prefix when the settings ask for it.
  void prime_after_model_load(context::EngineId engine, const std::string& model_id);

  CompactionCache& cache() { return cache_; }
  Seg0AnchorCache& anchors() { return anchors_; }
  InvariantPrefixCache& shapes() { return *shapes_; }
  const EngineLink& link() const { return link_; }
  PrefixPrimer& primer() { return *primer_; }

 private:
  EngineLink link_;
  CompactionCache cache_;
  Seg0AnchorCache anchors_;
  std::shared_ptr<InvariantPrefixCache> shapes_;  // shared with priming tasks still running
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<log::LogStore> log_;
  std::shared_ptr<PrefixPrimer> primer_;
};

// Puts a `LocalCompaction` in the config's services, its start-up task (attach) first among the tasks, and the
// compaction-cache routes among the registrars; the sources directory is "compaction-sources" under the
// config's application-data directory.
std::shared_ptr<LocalCompaction> wire_local_compaction(context::GatewayConfig& config);

// The llama.cpp engine's neighbours as the gateway runs them, with priming after a model load handed to
// `compaction`.
std::shared_ptr<engine::llama::LlamaNeighbours> priming_llama_neighbours(std::weak_ptr<LocalCompaction> compaction);

}  // namespace zv::compaction
