#pragma once
// POST "/api/vision/:alias/verify": probes a GGUF or MLX catalog model on demand and stores the verdict; the
// automatic check after an MLX model comes up; and the llama.cpp engine's side of the probe's engine lookup.

#include <memory>

#include "context/gateway_config.hpp"
#include "vision/vision_probe.hpp"

namespace zv::engine::llama {
class LlamaServerManager;
}
namespace zv::models {
struct MlxModelSpec;
}

namespace zv::vision {

context::RouteRegistrar vision_routes(std::shared_ptr<VisionEngines> engines);

// Called by the MLX engine's start when it brought the model from not running to Running: probes, once and in
// a detached task, a model that declares vision and has no stored verdict yet. Returns at once.
void verify_after_model_load(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<VisionEngines> engines,
                             const models::MlxModelSpec& spec);

// GGUF models through the llama-server manager; MLX models are never running here.
std::shared_ptr<VisionEngines> llama_vision_engines(std::shared_ptr<engine::llama::LlamaServerManager> manager);

}  // namespace zv::vision
