#pragma once
// The table of an engine's instances, one per model id started during the run (never removed), and what every
// engine does with it the same way: creating an instance on its own port and child-registry slot, moving a
// stopped instance off a port another process took, stopping a model's child (its own or an adopted one by
// tracked PID), noticing a child that exited on its own, and the shutdown kills. Texts stay with each engine:
// the steps report what happened and the engine words it.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/async_mutex.hpp"
#include "engine/child_process.hpp"
#include "engine/child_registry.hpp"
#include "engine/ports.hpp"
#include "settings/engine_facts.hpp"
#include "util/clock.hpp"

namespace zv::engine {

// A stopped instance's move off a port another process now holds.
struct PortMove {
  std::uint16_t from = 0;
  std::uint16_t to = 0;
};

// What a stop found, reported where the engine logs it.
enum class StopStep {
  never_started,             // no instance for the model
  stopped,                   // this gateway's child was killed and reaped
  kill_unconfirmed,          // this gateway's child was sent SIGKILL but its exit was not confirmed
  adopted_stopped,           // a child recorded by PID only was killed and is gone
  adopted_kill_unconfirmed,  // the same, its exit not confirmed
  nothing_running,
};

// An engine's wording of each stop step's log line: "{}" is the model id, a second "{}" the confirmation limit
// in seconds.
struct StopTexts {
  std::string_view never_started;
  std::string_view stopped;
  std::string_view kill_unconfirmed;
  std::string_view adopted_stopped;
  std::string_view adopted_kill_unconfirmed;
  std::string_view nothing_running;
};

struct StopLine {
  std::string_view status;  // "info" or "error"
  std::string text;
};
StopLine stop_step_line(StopStep step, const StopTexts& texts, const std::string& model_id);

// Where the instance is starting or running.
inline bool is_resident(settings::ServerState state) {
  return state == settings::ServerState::starting || state == settings::ServerState::running;
}

// Which instances an engine's model list gives a row: every instance that still names a model of the catalog
// (the engine's own model-list route, where a crashed model stays listed with its error), those starting or
// running (the models that hold or are about to hold the engine), or only those running (the models that can
// serve now).
enum class Listed { every_named, resident, running };

inline bool is_listed(Listed listed, settings::ServerState state) {
  switch (listed) {
    case Listed::every_named: return true;
    case Listed::resident: return is_resident(state);
    case Listed::running: return state == settings::ServerState::running;
  }
  return false;
}

// Whether a stop-all stops the instance: starting, running or still recording a process.
template <class Instance>
bool holds_engine(const Instance& instance) {
  return is_resident(instance.status().state) || instance.child_slot()->pid() != 0;
}

template <class Instance>
class InstanceTable {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<Instance>>;

  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

  std::vector<std::shared_ptr<Instance>> all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Instance>> out;
    for (const auto& entry : entries_) out.push_back(entry.second);
    return out;
  }

  std::shared_ptr<Instance> find(const std::string& model_id) const {
    std::lock_guard lock(mutex_);
    return find_locked(model_id);
  }

  void record_dispatch(const std::string& model_id) {
    if (auto instance = find(model_id)) instance->record_dispatch();
  }

  std::set<std::uint16_t> ports_except(const Instance* skip) const {
    std::set<std::uint16_t> ports;
    for (const auto& instance : all()) {
      if (instance.get() != skip && instance->port() != 0) ports.insert(instance->port());
    }
    return ports;
  }

  // The model's instance; a new one takes the lowest free port of the block and a child-registry slot named
  // "<slot_prefix>:<model id>". Creation is serialised by `create_lock`.
  boost::asio::awaitable<std::shared_ptr<Instance>> get_or_create(const std::string& model_id,
                                                                  async::AsyncMutex& create_lock,
                                                                  std::uint16_t port_block_start,
                                                                  std::string_view slot_prefix,
                                                                  std::shared_ptr<const Clock> clock) {
    if (auto found = find(model_id)) co_return found;
    auto guard = co_await create_lock.lock();
    if (auto found = find(model_id)) co_return found;
    const auto port = allocate_port(port_block_start, ports_except(nullptr)).value_or(port_block_start);
    auto created = std::make_shared<Instance>(port, register_child_slot(fmt::format("{}:{}", slot_prefix, model_id)),
                                              std::move(clock));
    std::lock_guard lock(mutex_);
    if (auto found = find_locked(model_id)) co_return found;
    entries_.emplace_back(model_id, created);
    co_return created;
  }

  // Moves an instance that holds no child and is neither starting nor running to the block's lowest free port
  // when another process took its own; none when it stays.
  boost::asio::awaitable<std::optional<PortMove>> reallocate_port_if_taken(const std::shared_ptr<Instance>& instance,
                                                                           async::AsyncMutex& create_lock,
                                                                           std::uint16_t port_block_start) {
    {
      auto held = instance->process_lock().try_lock();
      if (!held || instance->running || is_resident(instance->status().state)) co_return std::nullopt;
    }
    const auto current = instance->port();
    if (!port_already_in_use(current)) co_return std::nullopt;
    auto guard = co_await create_lock.lock();
    auto moved = allocate_port(port_block_start, ports_except(instance.get()));
    if (!moved || *moved == current) co_return std::nullopt;
    instance->adopt_port(*moved);
    co_return PortMove{current, *moved};
  }

  // Stops the model's child, calling `report(step)` where the engine logs what happened; true when nothing is
  // left running for the model.
  template <class Report>
  boost::asio::awaitable<bool> stop(std::string model_id, std::chrono::nanoseconds limit,
                                    std::shared_ptr<const Clock> clock, Report report) {
    auto instance = find(model_id);
    if (!instance) {
      report(StopStep::never_started);
      co_return true;
    }
    const std::uint64_t ended_before = instance->stops_ended();
    auto process_guard = co_await instance->process_lock().lock();
    auto process = std::move(instance->running);
    if (process) {
      instance->drop_stderr_watchers();
      const bool reaped = co_await process->kill_and_reap(limit, clock);
      if (reaped) {
        instance->child_slot()->clear();
        instance->count_stop_ended();
      }
      process_guard.unlock();
      if (!reaped) {
        // The child stays owned here; its destructor would block on the wait, so it is handed to the exit paths.
        (void)process.release();
        report(StopStep::kill_unconfirmed);
        co_return false;
      }
      instance->set_api_key({});
      instance->set_state(settings::ServerState::stopped, std::nullopt);
      report(StopStep::stopped);
      co_return true;
    }
    // A stop that ended the process while this one waited for it has said so.
    const bool stopped_meanwhile = instance->stops_ended() != ended_before;
    process_guard.unlock();
    const pid_t pid = instance->child_slot()->pid();
    if (pid == 0) {
      if (!stopped_meanwhile) report(StopStep::nothing_running);
      instance->set_state(settings::ServerState::stopped, std::nullopt);
      co_return true;
    }
    instance->child_slot()->kill_recorded();
    if (!co_await confirm_pid_exited(pid, limit, clock)) {
      report(StopStep::adopted_kill_unconfirmed);
      co_return false;
    }
    instance->child_slot()->clear();
    instance->set_state(settings::ServerState::stopped, std::nullopt);
    report(StopStep::adopted_stopped);
    co_return true;
  }

  // Lets a failed instance that holds no process read as one never started; nothing is stopped, so nothing is
  // reported. False when the instance is not failed or still records a process (which only a stop ends).
  boost::asio::awaitable<bool> clear_failure(std::string model_id) {
    auto instance = find(model_id);
    if (!instance) co_return false;
    auto process_guard = co_await instance->process_lock().lock();
    if (instance->state() != settings::ServerState::failed || instance->running || instance->child_slot()->pid() != 0) {
      co_return false;
    }
    instance->set_state(settings::ServerState::stopped, std::nullopt);
    co_return true;
  }

  // Kills every child of the table's instances now, without waiting (shutdown).
  void kill_all_children() const {
    for (const auto& instance : all()) instance->child_slot()->kill_recorded();
  }

  // Kills and reaps every child held and lets go of its pipes (gateway shutdown). Only once the I/O threads have
  // ended: nothing else can hold an instance's process lock then, and the child's I/O objects must go while their
  // io_context still exists.
  void release_children() {
    for (const auto& instance : all()) {
      if (!instance->running) continue;
      instance->running.reset();  // the child's destructor kills and reaps it
      instance->child_slot()->clear();
      instance->set_api_key({});
      instance->set_state(settings::ServerState::stopped, std::nullopt);
    }
  }

 private:
  std::shared_ptr<Instance> find_locked(const std::string& model_id) const {
    for (const auto& [id, instance] : entries_) {
      if (id == model_id) return instance;
    }
    return nullptr;
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Marks a running instance failed with `error` when its child exited on its own (seen only when no start or stop
// holds the process lock).
template <class Instance>
void notice_exit_on_its_own(Instance& instance, std::string_view error) {
  if (instance.state() != settings::ServerState::running) return;
  auto held = instance.process_lock().try_lock();
  if (!held || !instance.running || !instance.running->exited()) return;
  instance.running.reset();
  held->unlock();
  instance.child_slot()->clear();
  instance.set_api_key({});
  instance.set_failed(std::string(error), instance.status().model_id);
}

}  // namespace zv::engine
