#pragma once
// The MLX engine as the gateway runs it: the engine runtime over the MLX manager, the dashboard's MLX routes, and
// the one wiring function that puts the runtime, the start-up tasks (orphan scan and cache hardening, health
// supervisor), the routes and the shutdown kill into a gateway configuration.

#include <memory>

#include "context/gateway_config.hpp"
#include "engine/managed_engine.hpp"
#include "engine/mlx/mlx_server_manager.hpp"
#include "vision/vision_probe.hpp"

namespace zv::engine::mlx {

class MlxEngineRuntime final : public ManagedEngineRuntime<MlxServerManager> {
 public:
  using ManagedEngineRuntime::ManagedEngineRuntime;

  bool is_provisioned(context::AppCtx& ctx, const std::string& model_id) override;
  boost::asio::awaitable<void> start(context::AppCtx& ctx, std::string model_id) override;
  boost::asio::awaitable<std::optional<std::string>> hardware_refusal(context::AppCtx& ctx,
                                                                      std::string model_id) override;
  boost::asio::awaitable<bool> stop(context::AppCtx& ctx, std::string model_id) override;
  boost::asio::awaitable<bool> clear_failure(context::AppCtx& ctx, std::string model_id) override;
  boost::asio::awaitable<LoadSetupStop> end_called_off_load_setup(context::AppCtx& ctx, std::string model_id) override;
  boost::asio::awaitable<PipelineOutcome> dispatch(DispatchArgs& args) override;
  std::optional<bool> running_drafter_less(const std::string& model_id) override;
  async::AsyncMutex* auto_load_lock() override { return &manager_->auto_load_lock(); }
};

// The model id of the MLX routes' query; the error is the reader's text.
Result<std::string> read_mlx_model_id_query(const std::optional<std::string>& query);

void register_mlx_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                         const std::shared_ptr<MlxServerManager>& manager);

// The probe's engine lookup of both engines: GGUF models through `llama`, MLX models through the MLX manager.
std::shared_ptr<vision::VisionEngines> mlx_vision_engines(std::shared_ptr<vision::VisionEngines> llama,
                                                          std::shared_ptr<MlxServerManager> manager);

// Puts the MLX engine into `config`: its runtime in the engine set, its routes, its start-up tasks and its share
// of the shutdown kill. Returns the manager.
std::shared_ptr<MlxServerManager> wire_mlx_engine(context::GatewayConfig& config, MlxEngineOptions options = {});

}  // namespace zv::engine::mlx
