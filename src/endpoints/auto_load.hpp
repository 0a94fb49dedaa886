#pragma once
// The auto-load: a request names a known catalog model that is not running, and auto-load is on. The model is
// checked (set up, not support-only, memory admitted, Vadud1's and MLX's single-model rules), started, waited
// for within the auto-load wait, and the request is dispatched to it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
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

// Auto-load attempts waiting for one model's start: who started the instance and who is still bound to it.
class AutoLoadWaiters {
 public:
  // Binds a waiter to the model; `started_it` when this attempt started the instance.
  void bind(const std::string& model_id, bool started_it);
  // Unbinds a timed-out waiter; true when it should stop the instance: an auto-load started it and no other
  // waiter is still bound to it.
  bool unbind_after_timeout(const std::string& model_id);
  // Unbinds a waiter whose start came back in time; from then on no waiter's time-out stops the instance.
  void unbind(const std::string& model_id);

 private:
  struct Entry {
    std::uint32_t bound = 0;
    bool started_by_auto_load = false;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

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

 private:
  AutoLoadWaiters llama_waiters_;
  AutoLoadWaiters mlx_waiters_;
};

}  // namespace zv::endpoints
