#pragma once
// The composition root: every area's routes, engines and start-up tasks put into one gateway configuration, as
// the shipped program runs it. Tests that run the whole program in a process of their own vary only what the
// options carry.

#include <memory>

#include "engine/llama/llama_server_manager.hpp"
#include "engine/mlx/mlx_server_manager.hpp"
#include "gateway/gateway.hpp"
#include "update/update_settings.hpp"

namespace zv::update {
class Updater;
}

namespace zv::composition {

struct CompositionOptions {
  // The llama.cpp engine's port block and binary search; its neighbours are set here.
  engine::llama::LlamaEngineOptions llama;
  // The MLX engine's port block, set-up view and timings.
  engine::mlx::MlxEngineOptions mlx;
  update::UpdaterSettings updates = update::UpdaterSettings::shipped();
};

// What the desktop shell needs of the composed gateway once it has started.
struct Composed {
  std::shared_ptr<update::Updater> updater;  // its check loop starts once the shell has stored its handle
};

Composed compose_gateway(context::GatewayConfig& config, CompositionOptions options = {});

}  // namespace zv::composition
