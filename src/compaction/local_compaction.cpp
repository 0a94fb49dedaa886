/*
 * Joins the compaction pass, its caches and the priming of loaded models into one service, and
 * hooks that service into the gateway's configuration. Wiring builds it before the context exists;
 * the start-up task then calls attach, which hands over state, log and executor and seeds the
 * shape cache. Until then shapes are counted in memory only, and priming is dropped because the
 * primer finds no context. Replies and model loads both end in the primer's spawn, with a flag
 * that tells them apart.
 */
#include "compaction/local_compaction.hpp"

#include <fmt/format.h>

#include "admission/admission_services.hpp"
#include "compaction/compaction_cache_routes.hpp"
#include "compaction/compaction_pass.hpp"
#include "compaction/prefix_priming.hpp"
#include "context/app_ctx.hpp"
#include "context/gateway_config.hpp"
#include "engine/engine_client.hpp"
#include "engine/llama/llama_service_neighbours.hpp"
#include "log/log.hpp"
#include "models/mlx_catalog.hpp"
#include "state/app_state.hpp"

namespace zv::compaction {

namespace asio = boost::asio;

// primer_ takes copies of shapes_ and link_, so it must stay declared after them: members are
// initialised in the order of the class, not of this list.
LocalCompaction::LocalCompaction(std::shared_ptr<const Clock> clock, std::optional<std::filesystem::path> source_dir)
    : link_{std::make_shared<engine::EngineClient>(), clock},
      cache_(clock, std::move(source_dir)),
      anchors_(clock),
      shapes_(std::make_shared<InvariantPrefixCache>(clock)),
      primer_(std::make_shared<PrefixPrimer>(shapes_, link_)) {}

LocalCompaction::~LocalCompaction() = default;

void LocalCompaction::attach(const std::shared_ptr<context::AppCtx>& ctx) {
  state_ = ctx->state;
  log_ = ctx->log;
  cache_.set_blocking_executor(ctx->blocking_executor);
  primer_->set_context(ctx);
  if (state_) shapes_->seed_from_persisted(state_->recurring_invariant_prefixes());
}

asio::awaitable<std::optional<std::string>> LocalCompaction::maybe_compact(context::AppCtx& ctx,
                                                                           context::CompactionRequest request) {
  auto compacting = compaction::maybe_compact(link_, request.backend, request.request,
                                              PassInputs{request.context_window, request.has_tools, request.thinking},
                                              cache_, ctx.services.admission->keyed_locks, request.settings);
  co_return co_await std::move(compacting);
}

std::pair<std::string, bool> LocalCompaction::anchor_note(const std::string& conversation,
                                                          const std::string& content_hash,
                                                          const std::string& fresh_note) {
  return anchors_.anchor(conversation, content_hash, fresh_note, kSeg0FormatVersion);
}

void LocalCompaction::observe_shape(context::EngineId engine, const std::string& model,
                                    std::uint64_t prefix_fingerprint, const std::optional<json::Value>& system,
                                    const std::optional<json::Value>& tools) {
  const std::string engine_text(context::engine_log_name(engine));
  std::string model_key = model;
  // An MLX model is looked up by its relative path and keyed by its catalogue id; a path the
  // catalogue doesn't know stays the key. The same key goes to the state file, so a seeded entry
  // matches later requests.
  if (engine == context::EngineId::Mlx) {
    if (const auto* spec = models::mlx_catalog::find_spec_by_relative_path(model)) model_key = spec->id;
  }
  // observe stands first so that the shape is counted even when there is no state to save it to.
  if (!shapes_->observe(engine_text, model_key, prefix_fingerprint, system, tools) || !state_) return;
  auto saved = state_->note_invariant_prefix_recurring(engine_text, model_key, prefix_fingerprint);
  if (!saved.ok() && log_) {
    log_->append(
        {.category = log::LogCategory::CachePrime,
         .status = "warn",
         .summary = fmt::format("couldn't persist cross-restart recurrence bookkeeping for {} (fp={:016x}): {}",
                                model_key, prefix_fingerprint, saved.error())});
  }
}

void LocalCompaction::offer_prefix_after_reply(context::AppCtx&, context::EngineId engine,
                                               const std::string& native_name) {
  // One name serves as model and as admission key. The last argument, true here, makes maybe_prime
  // judge by the model's slots; false, as after a load, makes it ask the settings.
  primer_->spawn(native_name, native_name, engine == context::EngineId::Mlx, true);
}

void LocalCompaction::prime_after_model_load(context::EngineId engine, const std::string& model_id) {
  primer_->spawn(model_id, model_id, engine == context::EngineId::Mlx, false);
}

void LocalCompaction::set_llama_manager(std::shared_ptr<engine::llama::LlamaServerManager> manager) {
  primer_->set_targets(llama_prime_targets(std::move(manager)));
}

std::shared_ptr<engine::llama::LlamaNeighbours> priming_llama_neighbours(std::weak_ptr<LocalCompaction> compaction) {
  // Holds the service weakly: a load that ends after the service is gone primes nothing, and the
  // callback doesn't prolong its life.
  return std::make_shared<engine::llama::ServiceLlamaNeighbours>([compaction](const std::string& model_id) {
    if (auto service = compaction.lock()) service->prime_after_model_load(context::EngineId::LlamaCpp, model_id);
  });
}

std::shared_ptr<LocalCompaction> wire_local_compaction(context::GatewayConfig& config) {
  std::optional<std::filesystem::path> sources;
  if (!config.app_data_dir.empty()) sources = config.app_data_dir / context::kCompactionSourcesDirName;
  auto service = std::make_shared<LocalCompaction>(config.clock ? config.clock : system_clock(), std::move(sources));
  config.services.compaction = service;
  config.startup_tasks.insert(
      config.startup_tasks.begin(),
      {"context compaction", [service](const std::shared_ptr<context::AppCtx>& ctx) { service->attach(ctx); }});
  // An aliasing pointer: it points at the cache member but shares ownership of the whole service,
  // so the cache lives as long as the routes that hold it.
  std::shared_ptr<CompactionCache> cache(service, &service->cache());
  config.route_registrars.push_back([cache](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    register_compaction_cache_routes(router, ctx, cache);
  });
  return service;
}

}  // namespace zv::compaction
