#pragma once
// The part of an engine's manager that every engine keeps the same way: its instance table with the lookups and
// shutdown kills over it, the status reads of one model or all of them through the engine's own
// `status_for_instance` (which notices a child that exited on its own and adds the engine's live fields), and the
// opening of a start through the engine's own `get_or_create_instance` and `reallocate_port_if_taken`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/async_mutex.hpp"
#include "async/shared_flights.hpp"
#include "engine/instance_table.hpp"

namespace zv::engine {

// A start that goes on: the model's instance and its process lock, which the start keeps until it has stored its
// child or given up.
template <class Instance>
struct StartOpening {
  std::shared_ptr<Instance> instance;
  async::AsyncMutex::Guard process_guard;
};

template <class Derived, class Instance, class Status>
class EngineManager {
 public:
  std::vector<std::shared_ptr<Instance>> all_instances() const { return instances_.all(); }
  std::shared_ptr<Instance> find_instance(const std::string& model_id) const { return instances_.find(model_id); }
  void record_dispatch(const std::string& model_id) { instances_.record_dispatch(model_id); }
  // The starts under way, one per model id, which every caller for the model shares (see engine/shared_start).
  async::SharedFlights& starts() { return starts_; }
  // True when one of the instances, whatever its state, is registered on the port.
  bool owns_port(std::uint16_t port) const {
    for (const auto& instance : all_instances()) {
      if (instance->port() == port) return true;
    }
    return false;
  }

  // The model's status; the default record when it was never started.
  boost::asio::awaitable<Status> status(std::string model_id) {
    auto instance = find_instance(model_id);
    if (!instance) co_return Status{};
    co_return co_await self().status_for_instance(std::move(instance));
  }
  boost::asio::awaitable<std::vector<Status>> status_all() {
    std::vector<Status> out;
    for (auto& instance : all_instances()) out.push_back(co_await self().status_for_instance(instance));
    co_return out;
  }
  // The first status of `status_all` that is starting or running; none when there is none.
  boost::asio::awaitable<std::optional<Status>> any_running() {
    for (auto& status : co_await status_all()) {
      if (is_resident(status.state)) co_return std::move(status);
    }
    co_return std::nullopt;
  }

  // A failed instance that holds no process reads as never started, with nothing logged; false when the instance
  // is not failed or still records a process.
  boost::asio::awaitable<bool> clear_failure(std::string model_id) {
    co_return co_await instances_.clear_failure(std::move(model_id));
  }
  // Kills every child of this manager's instances now, without waiting (shutdown).
  void kill_all_children() const { instances_.kill_all_children(); }
  // Kills and reaps every child this manager holds and lets go of its pipes (gateway shutdown, once the I/O
  // threads have ended).
  void release_children() { instances_.release_children(); }

 protected:
  // The opening every start shares: the model's instance (created when new), moved off a port another process
  // took, then its process lock. None when its engine already runs: `already_running` has said so and the start
  // is ignored.
  template <class Ctx, class Spec, class AlreadyRunning>
  boost::asio::awaitable<std::optional<StartOpening<Instance>>> open_start(Ctx& ctx, const Spec& spec,
                                                                           AlreadyRunning already_running) {
    auto instance = co_await self().get_or_create_instance(spec.id);
    co_await self().reallocate_port_if_taken(ctx, spec, instance);
    auto process_guard = co_await instance->process_lock().lock();
    if (instance->running) {
      already_running();
      co_return std::nullopt;
    }
    co_return StartOpening<Instance>{std::move(instance), std::move(process_guard)};
  }

  InstanceTable<Instance> instances_;
  async::SharedFlights starts_;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace zv::engine
