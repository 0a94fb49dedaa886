#pragma once
// A scripted engine behind the engines' interface.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admission/admission_services.hpp"
#include "async/cancellation.hpp"
#include "context/app_ctx.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/local_engine.hpp"
#include "engine/pipeline_outcome.hpp"
#include "gateway/gateway.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "state/app_state.hpp"
#include "support/catalog_picks.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace zv::testing {

// What one dispatch received.
struct SeenDispatch {
  std::string row_name;
  std::string name;
  std::string request_model;
  std::vector<std::string> candidate_names;
  std::optional<std::string> raw_input;  // the raw input of tool_use id "toolu_1", when the context has it
};

class FakeEngine final : public engine::EngineRuntime {
 public:
  enum class StartBehaviour { Runs, Fails, Hangs };

  explicit FakeEngine(context::EngineId engine) : engine_(engine) {}

  // ---- set-up by the test
  void run(models::Model row) {
    std::lock_guard lock(mutex_);
    running_.push_back(std::move(row));
  }
  // Takes the model's row off the running list (a stop, or an exit the engine noticed).
  void end(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [&](const models::Model& row) { return row.name == name; });
  }
  void provision(std::string id) {
    std::lock_guard lock(mutex_);
    provisioned_.insert(std::move(id));
  }
  void set_status(std::string id, engine::InstanceStatus status) {
    std::lock_guard lock(mutex_);
    status_[std::move(id)] = std::move(status);
  }
  StartBehaviour start_behaviour = StartBehaviour::Runs;
  bool start_lists_row = true;  // whether a started model shows in the running list
  // The engine's answer to a dispatch; by default a reply in the form of the engine this stands for.
  std::function<engine::PipelineOutcome(engine::DispatchArgs&)> reply = [this](engine::DispatchArgs& a) {
    return answer_in_own_form(a);
  };
  // When set, replaces `reply` (for replies that need to await, such as opening an engine stream).
  std::function<boost::asio::awaitable<engine::PipelineOutcome>(engine::DispatchArgs&)> async_reply;
  // Runs after each running-list read (to change the state in between).
  std::function<void()> after_list;
  // Whether the dispatch counts in the gateway's burst limiter as a real dispatch does (keyed by the served alias).
  bool counts_burst = false;

  // ---- what happened
  std::vector<SeenDispatch> dispatches() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<std::string> stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

  // ---- EngineRuntime
  boost::asio::awaitable<std::vector<models::Model>> list_models(context::AppCtx&) override {
    std::vector<models::Model> rows;
    {
      std::lock_guard lock(mutex_);
      rows = running_;
    }
    if (after_list) after_list();
    co_return rows;
  }
  bool is_provisioned(context::AppCtx&, const std::string& id) override {
    std::lock_guard lock(mutex_);
    return provisioned_.count(id) > 0;
  }
  boost::asio::awaitable<void> start(context::AppCtx&, std::string id) override {
    // The release signal is taken with the start's record: a release that follows a seen start always frees it.
    async::CancellationSignal released;
    {
      std::lock_guard lock(mutex_);
      starts_.push_back(id);
      released = release_;
    }
    if (start_behaviour == StartBehaviour::Hangs) {
      // Starting until released; dropped meanwhile, the attempt ends failed, as a real start's does.
      set_status(id, engine::InstanceStatus{settings::ServerState::starting, std::nullopt});
      try {
        co_await released.wait();
      } catch (const boost::system::system_error&) {
        set_status(id, engine::InstanceStatus{settings::ServerState::failed, "fake engine: the start was dropped"});
        throw;
      }
      co_return;
    }
    std::lock_guard lock(mutex_);
    if (start_behaviour == StartBehaviour::Fails) {
      status_[id] =
          engine::InstanceStatus{settings::ServerState::failed, "fake engine: the child exited with status 1"};
      co_return;
    }
    status_[id] = engine::InstanceStatus{settings::ServerState::running, std::nullopt};
    if (start_lists_row) running_.push_back(row_for(id));
  }
  boost::asio::awaitable<bool> stop(context::AppCtx&, std::string id) override {
    std::lock_guard lock(mutex_);
    stops_.push_back(id);
    co_return true;
  }
  boost::asio::awaitable<engine::InstanceStatus> status(context::AppCtx&, std::string id) override {
    std::lock_guard lock(mutex_);
    auto it = status_.find(id);
    co_return it == status_.end() ? engine::InstanceStatus{} : it->second;
  }
  // The first row of the running list, named by its catalog id (by its row name when the catalog has none).
  boost::asio::awaitable<std::optional<engine::InstanceStatus>> any_running(context::AppCtx& ctx) override {
    const std::vector<models::Model> rows = co_await list_models(ctx);
    if (rows.empty()) co_return std::nullopt;
    const auto entry = engine::catalog_entry_for_native_name(engine_, rows.front().name);
    co_return engine::InstanceStatus{settings::ServerState::running, std::nullopt,
                                     entry ? entry->id : rows.front().name};
  }
  boost::asio::awaitable<engine::PipelineOutcome> dispatch(engine::DispatchArgs& args) override {
    SeenDispatch seen{args.model.name, args.name, args.request.model, {}, std::nullopt};
    for (const auto& c : args.candidates) seen.candidate_names.push_back(c.name);
    if (auto raw = protocol::lookup_raw_tool_input(args.facts.context, "toolu_1")) seen.raw_input = std::string(*raw);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    if (counts_burst) {
      const std::uint32_t limit = engine_ == context::EngineId::Mlx ? args.settings.mlx_dispatch_rate_limit
                                                                    : args.settings.llama_dispatch_rate_limit;
      if (auto refused =
              admission::check_dispatch_rate_limit(*args.ctx.log, args.ctx.services.admission->limits(engine_).burst,
                                                   args.model.claude_alias, limit, engine_)) {
        co_return engine::PipelineOutcome{std::move(*refused)};
      }
    }
    engine::write_left_out_warning(args);  // as an engine dispatch does once the request passed its limits
    if (async_reply) co_return co_await async_reply(args);
    co_return reply(args);
  }

  // A non-streamed reply as this engine gives it: its reply case, the served row and an engine chat-completion
  // body.
  engine::PipelineOutcome answer_in_own_form(engine::DispatchArgs& a) const {
    engine::EngineReply reply;
    reply.context.requested_name = a.name;
    reply.context.served_native_name = a.model.name;
    reply.context.served_claude_alias = a.model.claude_alias;
    reply.context.started = a.ctx.clock->now_monotonic();
    reply.context.settings = a.settings;
    reply.body = R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"hello"}}],)"
                 R"("usage":{"prompt_tokens":3,"completion_tokens":1}})";
    if (engine_ == context::EngineId::Mlx) return engine::PipelineOutcome{engine::MlxReply{std::move(reply)}};
    return engine::PipelineOutcome{engine::LlamaReply{std::move(reply)}};
  }

  // The running-list row of a catalog model of this engine.
  models::Model row_for(const std::string& id) const {
    if (engine_ == context::EngineId::Mlx) return models::mlx_catalog::model_row(*models::mlx_catalog::find_spec(id));
    return models::llama_catalog::model_row(*models::llama_catalog::find_spec(id), std::nullopt, false);
  }

  // Lets every hung start return (later starts hang again).
  void release_hung_starts() {
    async::CancellationSignal fired;
    {
      std::lock_guard lock(mutex_);
      fired = std::exchange(release_, async::CancellationSignal());
    }
    fired.fire();
  }

 private:
  context::EngineId engine_;
  mutable std::mutex mutex_;
  std::vector<models::Model> running_;
  std::set<std::string> provisioned_;
  std::map<std::string, engine::InstanceStatus> status_;
  std::vector<SeenDispatch> seen_;
  std::vector<std::string> starts_;
  std::vector<std::string> stops_;
  async::CancellationSignal release_;
};

struct FakeEngines {
  std::shared_ptr<FakeEngine> mlx = std::make_shared<FakeEngine>(context::EngineId::Mlx);
  std::shared_ptr<FakeEngine> llama = std::make_shared<FakeEngine>(context::EngineId::LlamaCpp);
  std::shared_ptr<engine::EngineSet> set;

  FakeEngines() {
    set = engine::make_idle_engine_set();
    set->mlx.runtime = mlx;
    set->llama.runtime = llama;
  }
};

}  // namespace zv::testing
