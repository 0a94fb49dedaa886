#pragma once
// The auto-load: a request names a known catalog model that is not running, and auto-load is on. The model is
// checked (set up, not support-only, memory admitted, Vadud1's and MLX's single-model rules), started (or its start
// under way joined), waited for within the auto-load wait, and the request is dispatched to it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_runtime.hpp"
#include "engine/local_engine.hpp"
#include "engine/pipeline_outcome.hpp"
#include "settings/guard_settings.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::endpoints {

// What the auto-load receives from dispatch preparation. The borrowed members outlive the awaited call.
struct AutoLoadInputs {
  context::AppCtx& ctx;
  const engine::RequestFacts& facts;
  protocol::AnthropicRequest& request;
  engine::NameScheme scheme;
  std::string name;
  bool is_vadud1 = false;
  settings::GuardSettings settings;
  std::vector<models::Model> candidates;  // the dispatchable running models read before the load
};

class AutoLoader {
 public:
  // Starts a known catalog model on `engine` for the request and dispatches it, or refuses.
  boost::asio::awaitable<engine::PipelineOutcome> auto_load_and_dispatch(context::EngineId engine,
                                                                         AutoLoadInputs& inputs);
};

}  // namespace zv::endpoints
