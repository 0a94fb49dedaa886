#pragma once
// The dashboard's MLX tuning routes: the global launch tuning of the MLX engine (read, change, reset) and one
// model's stored override (its view, change, clear). Tuning is read at each model load; a running engine keeps the
// settings it started with.

#include <memory>

#include "context/gateway_config.hpp"

namespace zv::mlx_calibration {

void register_mlx_tuning_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx);

// The six routes for a gateway configuration.
context::RouteRegistrar mlx_tuning_routes();

}  // namespace zv::mlx_calibration
