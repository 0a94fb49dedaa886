#pragma once
// One local engine as the rest of the gateway drives it: its running models, whether a model is set up, start,
// stop, instance status, and the dispatch of one request. Each engine implements it; a gateway configured without
// an engine gets `IdleEngineRuntime` in its place.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/async_mutex.hpp"
#include "async/shared_flights.hpp"
#include "context/engine_id.hpp"
#include "engine/pipeline_outcome.hpp"
#include "models/provider_shared.hpp"
#include "protocol/anthropic_request.hpp"
#include "settings/engine_facts.hpp"
#include "settings/guard_settings.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::engine {

struct InstanceStatus {
  settings::ServerState state = settings::ServerState::stopped;
  std::optional<std::string> error;
  std::optional<std::string> model_id;  // the catalog id the instance serves, when it has one
  std::uint64_t dispatches_since_load = 0;
};

// What the engine dispatch knows of the client's request besides its body.
struct RequestFacts {
  std::string client_label;  // from the client's headers
  // The raw tool-call inputs of "/v1/messages"; the engine-side names of the namespaced tools of "/v1/responses".
  protocol::RequestContext context;
  // The Live Log warning of what the client's user messages lost on the way, written by the engine dispatch once the
  // request passed its limits (write_left_out_warning); a request refused before that leaves none.
  std::optional<std::string> left_out_warning;
};

// What an engine dispatch receives; the dispatch may move out of it. The borrowed members outlive the awaited
// dispatch.
struct DispatchArgs {
  models::Model model;
  settings::GuardSettings settings;
  std::string name;  // the requested name (after Vadud1 resolution)
  std::vector<models::Model> candidates;
  context::AppCtx& ctx;
  const RequestFacts& facts;
  protocol::AnthropicRequest& request;
};

// Writes the request's left-out warning to the Live Log, when it has one. Each engine dispatch calls it once the
// request passed its dispatch limits.
void write_left_out_warning(const DispatchArgs& args);

// What a stop of a model did to the set-up a Load of it that the stop called off still ran before its start (the
// MLX drafter's): none was running, it was ended, or it runs to its end because ending it midway is not safe.
enum class LoadSetupStop { none, ended, runs_on };

class EngineRuntime {
 public:
  virtual ~EngineRuntime() = default;

  // One row per instance that names a model of the engine's catalog, whatever its state: a model that stopped
  // on its own (failed) is listed until it is stopped or started again. Only the engine's own model-list route
  // shows this list; everything that asks which models run reads `running_models`.
  virtual boost::asio::awaitable<std::vector<models::Model>> list_models(context::AppCtx& ctx) = 0;
  // The rows of `list_models` whose instance is running: the models that hold memory and can serve now. An engine
  // whose list holds only running models (one without instances of its own) answers with the list itself.
  virtual boost::asio::awaitable<std::vector<models::Model>> running_models(context::AppCtx& ctx);
  // The rows of `list_models` whose instance is starting or running: the models that hold the engine or are about
  // to. An engine without starts of its own answers with `running_models`.
  virtual boost::asio::awaitable<std::vector<models::Model>> resident_models(context::AppCtx& ctx);
  // True when the engine's provisioner reports the model's set-up done.
  virtual bool is_provisioned(context::AppCtx& ctx, const std::string& model_id) = 0;
  // Starts the model and waits until it is healthy or has failed; the outcome shows in status(). The start can be
  // dropped (cancelled through asio). Callers run it as the model's start in `starts()`, so that every caller for
  // the model shares one start (see engine/shared_start).
  virtual boost::asio::awaitable<void> start(context::AppCtx& ctx, std::string model_id) = 0;
  // The text a start of the model would be refused with because this machine can never run it, whatever else is
  // stopped first (its total memory, its chip); none when the machine could, or the engine checks nothing.
  virtual boost::asio::awaitable<std::optional<std::string>> hardware_refusal(context::AppCtx& ctx,
                                                                              std::string model_id);
  // The starts under way, one per model id.
  virtual async::SharedFlights& starts() { return starts_; }
  // True when nothing is left running for the model; false when its exit could not be confirmed. It ends the model,
  // and with it whatever the engine keeps for the model's next start only while it runs (the MLX drafter's image
  // suspension).
  virtual boost::asio::awaitable<bool> stop(context::AppCtx& ctx, std::string model_id) = 0;
  // Lets the model's failed instance read as one never started without stopping anything (no stop was asked
  // for); false when the instance is not failed or still holds a process, which only `stop` ends.
  virtual boost::asio::awaitable<bool> clear_failure(context::AppCtx& ctx, std::string model_id);
  // Ends what a start dropped midway left, without a stop line that nobody asked for: the attempt it marked failed
  // reads as one never started; a process it still records is stopped; nothing is left when it had not begun.
  virtual boost::asio::awaitable<void> end_dropped_start(context::AppCtx& ctx, std::string model_id);
  // Ends the set-up that a Load of the model, called off by a stop on purpose, runs before its start, and waits
  // (bounded) until it has let the model go. An engine whose Loads set nothing up has none.
  virtual boost::asio::awaitable<LoadSetupStop> end_called_off_load_setup(context::AppCtx& ctx, std::string model_id);
  // Stops every instance of the engine, one after the other, each with the ordinary stop (the application's
  // orderly exit). An engine that runs no processes has nothing to stop.
  virtual boost::asio::awaitable<void> stop_all(context::AppCtx& ctx);
  virtual boost::asio::awaitable<InstanceStatus> status(context::AppCtx& ctx, std::string model_id) = 0;
  // The first instance, in the engine's own order, that is starting or running; none when no instance is.
  virtual boost::asio::awaitable<std::optional<InstanceStatus>> any_running(context::AppCtx& ctx) = 0;
  // MLX: true when the running instance serves without its drafter, false with it, none when not running.
  virtual std::optional<bool> running_drafter_less(const std::string& model_id) {
    (void)model_id;
    return std::nullopt;
  }
  // When the engine last brought the model up (its running instant); none while it is not running or unknown.
  virtual std::optional<std::chrono::steady_clock::time_point> running_since(const std::string& model_id) {
    (void)model_id;
    return std::nullopt;
  }
  // The lock that keeps loads of the engine's models one at a time, between the client auto-loads and the engine's
  // own restarts; none when the engine's models may load side by side.
  virtual async::AsyncMutex* auto_load_lock() { return nullptr; }
  // True when one of the engine's own instances, whatever its state, is registered on the port.
  virtual bool owns_port(std::uint16_t port) const {
    (void)port;
    return false;
  }
  // The engine dispatch: support-only guard, limits, vision reroute, engine body, the engine call.
  virtual boost::asio::awaitable<PipelineOutcome> dispatch(DispatchArgs& args) = 0;

 private:
  async::SharedFlights starts_;
};

// An engine that supervises no process: nothing is set up, nothing runs, a start changes nothing, and a dispatch is
// answered truthfully as an engine that is not running.
class IdleEngineRuntime final : public EngineRuntime {
 public:
  explicit IdleEngineRuntime(context::EngineId engine) : engine_(engine) {}

  boost::asio::awaitable<std::vector<models::Model>> list_models(context::AppCtx& ctx) override;
  bool is_provisioned(context::AppCtx& ctx, const std::string& model_id) override;
  boost::asio::awaitable<void> start(context::AppCtx& ctx, std::string model_id) override;
  boost::asio::awaitable<bool> stop(context::AppCtx& ctx, std::string model_id) override;
  boost::asio::awaitable<InstanceStatus> status(context::AppCtx& ctx, std::string model_id) override;
  boost::asio::awaitable<std::optional<InstanceStatus>> any_running(context::AppCtx& ctx) override;
  boost::asio::awaitable<PipelineOutcome> dispatch(DispatchArgs& args) override;

 private:
  context::EngineId engine_;
};

}  // namespace zv::engine
