#pragma once
// The dashboard routes of calibration, tuning and capability: the llama.cpp calibration run's start, status and
// cancel, the six llama.cpp tuning routes, and the capability verdicts of both engines for one catalog model.

#include <memory>

#include "context/gateway_config.hpp"

namespace zv::engine::llama {
class LlamaServerManager;
}

namespace zv::llama_calibration {

void register_llama_calibration_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                       const std::shared_ptr<engine::llama::LlamaServerManager>& manager);
void register_llama_tuning_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx);
void register_capability_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                const std::shared_ptr<engine::llama::LlamaServerManager>& manager);

// All of the above, for a gateway configuration.
context::RouteRegistrar calibration_routes(std::shared_ptr<engine::llama::LlamaServerManager> manager);

}  // namespace zv::llama_calibration
