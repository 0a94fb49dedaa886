#pragma once
// POST "/api/vision/:alias/verify": probes a GGUF or MLX catalog model on demand and stores the verdict; and
// the llama.cpp engine's side of the probe's engine lookup.

#include <memory>

#include "gateway/gateway.hpp"
#include "vision/vision_probe.hpp"

namespace zv::engine::llama {
class LlamaServerManager;
}

namespace zv::vision {

gateway::RouteRegistrar vision_routes(std::shared_ptr<VisionEngines> engines);

// GGUF models through the llama-server manager; MLX models are never running here.
std::shared_ptr<VisionEngines> llama_vision_engines(std::shared_ptr<engine::llama::LlamaServerManager> manager);

}  // namespace zv::vision
