#pragma once
// What an engine run through a manager of supervised children shares with the other such engine: the runtime
// calls that only pass through to the manager, and the wiring that puts the runtime, the routes, the start-up
// tasks (orphan scan, health supervisor) and the shutdown kill into a gateway configuration. A manager offers
// list_models, stop_all, status, status_all, find_instance, options().supervisor_tick and release_children.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/app_ctx.hpp"
#include "context/gateway_config.hpp"
#include "engine/child_registry.hpp"
#include "engine/engine_client.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/instance_table.hpp"
#include "engine/local_engine.hpp"
#include "settings/engine_facts.hpp"

namespace zv::engine {

template <class Manager>
class ManagedEngineRuntime : public EngineRuntime {
 public:
  explicit ManagedEngineRuntime(std::shared_ptr<Manager> manager)
      : manager_(std::move(manager)), client_(std::make_shared<EngineClient>()) {}

  boost::asio::awaitable<std::vector<models::Model>> list_models(context::AppCtx&) override {
    co_return co_await manager_->list_models(Listed::every_named);
  }
  boost::asio::awaitable<void> stop_all(context::AppCtx& ctx) override { co_await manager_->stop_all(ctx); }
  boost::asio::awaitable<bool> clear_failure(context::AppCtx&, std::string model_id) override {
    co_return co_await manager_->clear_failure(std::move(model_id));
  }
  boost::asio::awaitable<InstanceStatus> status(context::AppCtx&, std::string model_id) override {
    auto status = co_await manager_->status(std::move(model_id));
    co_return InstanceStatus{status.state, status.error, status.model_id, status.dispatches_since_load};
  }
  boost::asio::awaitable<std::optional<InstanceStatus>> any_running(context::AppCtx&) override {
    auto status = co_await manager_->any_running();
    if (!status) co_return std::nullopt;
    co_return InstanceStatus{status->state, status->error, status->model_id, status->dispatches_since_load};
  }
  boost::asio::awaitable<std::vector<models::Model>> running_models(context::AppCtx&) override {
    co_return co_await manager_->list_models(Listed::running);
  }
  boost::asio::awaitable<std::vector<models::Model>> resident_models(context::AppCtx&) override {
    co_return co_await manager_->list_models(Listed::resident);
  }
  std::optional<std::chrono::steady_clock::time_point> running_since(const std::string& model_id) override {
    const auto instance = manager_->find_instance(model_id);
    if (!instance) return std::nullopt;
    const auto status = instance->status();
    if (status.state != settings::ServerState::running) return std::nullopt;
    return status.running_since;
  }

  bool owns_port(std::uint16_t port) const override { return manager_->owns_port(port); }
  async::SharedFlights& starts() override { return manager_->starts(); }

  const std::shared_ptr<Manager>& manager() const { return manager_; }
  // The connections to the engines, kept alive between non-streamed calls.
  EngineClient& client() { return *client_; }

 protected:
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<EngineClient> client_;
};

// An engine's own parts of its wiring: the routes and the two start-up tasks with their names.
template <class Manager>
struct ManagedEngineParts {
  using Task = boost::asio::awaitable<void> (*)(std::shared_ptr<context::AppCtx>, std::shared_ptr<Manager>);
  using Routes = void (*)(http::Router&, const std::shared_ptr<context::AppCtx>&, const std::shared_ptr<Manager>&);
  Routes register_routes;
  std::string orphan_scan_name;
  Task orphan_scan;
  std::string supervisor_name;
  Task supervisor;  // spawned only when the manager's supervisor tick is above 0
};

// Adds the engine's routes, start-up tasks, release of its children at stop and its share of the shutdown kill.
template <class Manager>
void wire_managed_engine(context::GatewayConfig& config, const std::shared_ptr<Manager>& manager,
                         ManagedEngineParts<Manager> parts) {
  config.route_registrars.push_back(
      [manager, routes = parts.register_routes](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
        routes(router, ctx, manager);
      });
  auto spawning = [manager](typename ManagedEngineParts<Manager>::Task task) {
    return [manager, task](const std::shared_ptr<context::AppCtx>& ctx) {
      boost::asio::co_spawn(ctx->executor, task(ctx, manager), boost::asio::detached);
    };
  };
  config.startup_tasks.push_back({std::move(parts.orphan_scan_name), spawning(parts.orphan_scan)});
  if (manager->options().supervisor_tick.count() > 0) {
    config.startup_tasks.push_back({std::move(parts.supervisor_name), spawning(parts.supervisor)});
  }
  config.stop_actions.push_back([manager] { manager->release_children(); });
  auto previous = config.child_killers.engine_children;
  config.child_killers.engine_children = [previous] {
    if (previous) previous();
    kill_all_tracked_children();
  };
}

}  // namespace zv::engine
