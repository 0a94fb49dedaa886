#pragma once
// The composition root: every area's routes, engines and start-up tasks put into one gateway configuration, as
// the shipped program runs it. Tests that run the whole program in a process of their own vary only what the
// options carry.

#include "engine/llama/llama_server_manager.hpp"
#include "gateway/gateway.hpp"

namespace zv::composition {

struct CompositionOptions {
  // The llama.cpp engine's port block and binary search; its neighbours are set here.
  engine::llama::LlamaEngineOptions llama;
};

void compose_gateway(gateway::GatewayConfig& config, CompositionOptions options = {});

}  // namespace zv::composition
