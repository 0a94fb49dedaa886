#pragma once
// The llama.cpp engine's neighbours as the gateway runs them: the machine-capability check over the machine
// probe and the manager's engine search, busy from per-model admission and the calibrator, the engine-generic
// idle-unload rule, and priming after a load handed to whoever supplies it. Also the capability verdict the
// capability route answers with, so that a start and the route judge a load alike.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "calibration/capability.hpp"
#include "capability/llama_capability_check.hpp"
#include "engine/llama/llama_neighbours.hpp"

namespace zv::engine::llama {

// Where the model's engine build would be found: the manager's search directories (the usual places unless it
// was given others).
capability::LlamaEngineLookup llama_engine_lookup(const std::filesystem::path& data_dir,
                                                  const LlamaServerManager& manager,
                                                  const models::LlamaEngineBuild& build);

// The capability verdict for a load of `spec` needing `need` bytes, `required` with its full host cache. The
// manager's binary probe answers whether the engine can be found: what a start found out about a machine's own
// build is not asked again, nor the reverse.
boost::asio::awaitable<calibration::LlamaSystemCapability> check_llama_load_capability(
    context::AppCtx& ctx, const LlamaServerManager& manager, const models::LlamaModelSpec& spec, std::uint64_t need,
    std::uint64_t required);

class ServiceLlamaNeighbours final : public LlamaNeighbours {
 public:
  using Prime = std::function<void(const std::string& model_id)>;
  // Without `prime` nothing is primed after a load.
  explicit ServiceLlamaNeighbours(Prime prime = {}) : prime_(std::move(prime)) {}

  boost::asio::awaitable<std::optional<CapabilityVerdict>> capability(context::AppCtx& ctx,
                                                                      const LlamaServerManager& manager,
                                                                      models::LlamaModelSpec spec,
                                                                      std::uint64_t model_bytes,
                                                                      std::uint64_t with_cache_bytes) override;
  void prime_after_model_load(const std::string& model_id) override;
  bool busy(context::AppCtx& ctx, const std::string& model_id) override;
  std::optional<IdleUnload> idle_unload_reason(
      context::AppCtx& ctx, std::uint64_t idle_unload_secs, const std::string& claude_alias, bool busy,
      std::optional<std::chrono::steady_clock::time_point> running_since) override;

 private:
  Prime prime_;
};

}  // namespace zv::engine::llama
