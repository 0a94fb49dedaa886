#pragma once
// The dashboard's MLX calibration routes: start a run for one catalog model, ask its run to stop, and report the
// model's calibration status with its stored record and whether that record still applies. The start route only
// claims the model and spawns the run; the run refuses a model whose engine is not running.

#include <memory>

#include "context/gateway_config.hpp"

namespace zv::engine::mlx {
class MlxServerManager;
}

namespace zv::mlx_calibration {

void register_mlx_calibration_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                     const std::shared_ptr<engine::mlx::MlxServerManager>& manager);

// The three routes for a gateway configuration.
context::RouteRegistrar mlx_calibration_routes(std::shared_ptr<engine::mlx::MlxServerManager> manager);

}  // namespace zv::mlx_calibration
