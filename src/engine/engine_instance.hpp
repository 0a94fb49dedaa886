#pragma once
// What every supervised engine instance keeps the same way: its status record behind one lock (lifecycle state,
// load generation, dispatch count, port), the per-launch key, the stderr tail of its latest child, its
// child-registry slot and the asynchronous process lock that starts and stops of the model share. Each engine's
// instance derives from it with its own status record, naming where that record keeps the port.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/async_mutex.hpp"
#include "engine/child_process.hpp"
#include "engine/child_registry.hpp"
#include "engine/stderr_capture.hpp"
#include "settings/engine_facts.hpp"
#include "stream/prefill_witness.hpp"
#include "util/clock.hpp"

namespace zv::engine {

std::string_view server_state_name(settings::ServerState state);

// Moves the lifecycle fields every status record shares to `state` as of `now`.
template <class Status>
void apply_lifecycle_state(Status& status, settings::ServerState state, std::optional<std::string> model_id,
                           std::chrono::steady_clock::time_point now) {
  status.state = state;
  status.error.reset();
  status.model_id = std::move(model_id);
  switch (state) {
    case settings::ServerState::starting:
      status.load_generation += 1;
      status.dispatches_since_load = 0;
      status.starting_since = now;
      status.running_since.reset();
      break;
    case settings::ServerState::running:
      status.running_since = now;
      status.starting_since.reset();
      break;
    case settings::ServerState::stopped:
    case settings::ServerState::failed:
      status.starting_since.reset();
      status.running_since.reset();
      break;
  }
}

template <class Status>
void apply_failed_state(Status& status, std::string error, std::optional<std::string> model_id) {
  status.state = settings::ServerState::failed;
  status.error = std::move(error);
  status.model_id = std::move(model_id);
  status.starting_since.reset();
  status.running_since.reset();
}

template <class Status, std::optional<std::uint16_t> Status::*PortField>
class EngineInstance {
 public:
  EngineInstance(std::uint16_t port, std::shared_ptr<ChildSlot> slot, std::shared_ptr<const Clock> clock)
      : slot_(std::move(slot)), clock_(std::move(clock)) {
    if (port != 0) status_.*PortField = port;
  }

  Status status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
  }
  settings::ServerState state() const {
    std::lock_guard lock(status_mutex_);
    return status_.state;
  }
  // What `read` takes from the status record under its lock: for readers of a few fields, without a copy of all.
  template <class Read>
  auto read_status(Read&& read) const {
    std::lock_guard lock(status_mutex_);
    return read(static_cast<const Status&>(status_));
  }
  std::uint16_t port() const {
    std::lock_guard lock(status_mutex_);
    return (status_.*PortField).value_or(0);
  }
  void adopt_port(std::uint16_t port) {
    std::lock_guard lock(status_mutex_);
    status_.*PortField = port;
  }
  void record_dispatch() {
    std::lock_guard lock(status_mutex_);
    status_.dispatches_since_load += 1;
  }
  bool is_still_starting_attempt(std::uint64_t attempt) const {
    std::lock_guard lock(status_mutex_);
    return status_.state == settings::ServerState::starting && status_.load_generation == attempt;
  }

  std::shared_ptr<StderrTail> stderr_tail() const {
    std::lock_guard lock(tail_mutex_);
    return tail_;
  }
  void set_stderr_tail(std::shared_ptr<StderrTail> tail) {
    std::lock_guard lock(tail_mutex_);
    tail_ = std::move(tail);
    witness_.reset();
  }
  // The prefill witness over the current child's stderr, made by `make` from the tail once per child: every
  // request asks the same witness, which then parses only the lines taken since the last look. None without a
  // tail.
  template <class Make>
  std::shared_ptr<const stream::PrefillWitness> prefill_witness(Make&& make) const {
    std::lock_guard lock(tail_mutex_);
    if (!tail_) return nullptr;
    if (!witness_) witness_ = make(tail_);
    return witness_;
  }
  // Forgets the readers of the current child's stderr (a stop); an engine with more of them hides this.
  void drop_stderr_watchers() { set_stderr_tail(nullptr); }
  // The key of the current launch; "" when none runs.
  std::string api_key() const {
    std::lock_guard lock(status_mutex_);
    return api_key_;
  }
  void set_api_key(std::string key) {
    std::lock_guard lock(status_mutex_);
    api_key_ = std::move(key);
  }

  const std::shared_ptr<ChildSlot>& child_slot() const { return slot_; }
  async::AsyncMutex& process_lock() { return process_lock_; }
  // Guarded by process_lock().
  std::unique_ptr<DrainedChild> running;
  // How many stops have ended a process of this instance: one waiting for the process lock meanwhile finds nothing
  // left to stop.
  std::uint64_t stops_ended() const { return stops_ended_.load(); }
  void count_stop_ended() { ++stops_ended_; }

 protected:
  // Runs `change` on the status record under its lock.
  template <class Change>
  void update_status(Change&& change) {
    std::lock_guard lock(status_mutex_);
    change(status_);
  }
  std::chrono::steady_clock::time_point now() const { return clock_->now_monotonic(); }

 private:
  std::shared_ptr<ChildSlot> slot_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex status_mutex_;
  Status status_;
  std::string api_key_;
  mutable std::mutex tail_mutex_;
  std::shared_ptr<StderrTail> tail_;
  mutable std::shared_ptr<const stream::PrefillWitness> witness_;  // of tail_, made on first ask
  async::AsyncMutex process_lock_;
  std::atomic<std::uint64_t> stops_ended_{0};
};

}  // namespace zv::engine
