#pragma once
// The llama.cpp engine as the gateway runs it: the engine runtime over the llama-server manager, the dashboard's
// llama routes, and the one wiring function that puts the runtime, the start-up tasks (orphan scan, health
// supervisor), the routes and the shutdown kill into a gateway configuration.

#include <memory>

#include "context/gateway_config.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "engine/managed_engine.hpp"

namespace zv::engine::llama {

class LlamaEngineRuntime final : public ManagedEngineRuntime<LlamaServerManager> {
 public:
  using ManagedEngineRuntime::ManagedEngineRuntime;

  bool is_provisioned(context::AppCtx& ctx, const std::string& model_id) override;
  boost::asio::awaitable<void> start(context::AppCtx& ctx, std::string model_id) override;
  boost::asio::awaitable<std::optional<std::string>> hardware_refusal(context::AppCtx& ctx,
                                                                      std::string model_id) override;
  boost::asio::awaitable<bool> stop(context::AppCtx& ctx, std::string model_id) override;
  boost::asio::awaitable<PipelineOutcome> dispatch(DispatchArgs& args) override;
};

// The model id and optional context override of the llama routes' query; the error is the reader's text.
struct LlamaModelIdQuery {
  std::string model_id;
  std::optional<std::uint64_t> context_override;
};
Result<LlamaModelIdQuery> read_llama_model_id_query(const std::optional<std::string>& query);

// The memory a load needs (model plus host cache), or the 400 text of a context override it cannot honour.
Result<std::uint64_t> resolve_required_ram_bytes(const models::LlamaModelSpec& spec,
                                                 std::optional<std::uint64_t> context_override,
                                                 std::uint32_t cache_ram_mib);

void register_llama_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                           const std::shared_ptr<LlamaServerManager>& manager);

// Puts the llama.cpp engine into `config`: its runtime in the engine set, its routes, its start-up tasks and
// its share of the shutdown kill. Returns the manager.
std::shared_ptr<LlamaServerManager> wire_llama_engine(context::GatewayConfig& config, LlamaEngineOptions options = {});

}  // namespace zv::engine::llama
