#pragma once
// One GGUF model's llama-server instance: its status record as the dashboard sees it, its running child (behind
// the asynchronous process lock that starts and stops of the model share), its child-registry slot, the stderr
// tail of its latest child and the per-launch key its engine answers to.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/async_mutex.hpp"
#include "engine/child_process.hpp"
#include "engine/child_registry.hpp"
#include "engine/starting_guard.hpp"
#include "json/json.hpp"
#include "settings/engine_facts.hpp"
#include "settings/llama_tuning.hpp"
#include "util/clock.hpp"

namespace zv::engine::llama {

struct ActiveTuning {
  settings::LlamaTuning requested;
  std::vector<std::string> flags;
  std::optional<std::string> real_spec_types;
};
void write_json(json::Writer& w, const ActiveTuning& tuning);

struct ServerStatus {
  settings::ServerState state = settings::ServerState::stopped;
  std::optional<std::string> error;
  std::optional<std::string> model_id;
  std::uint64_t load_generation = 0;
  std::uint64_t dispatches_since_load = 0;
  std::optional<std::uint64_t> real_n_ctx_per_slot;
  std::optional<ActiveTuning> tuning;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> live_rss_bytes;
  // Not written out.
  std::optional<std::chrono::steady_clock::time_point> starting_since;
  std::optional<std::chrono::steady_clock::time_point> running_since;
};
// The members in declared order, absent values as null.
void write_json(json::Writer& w, const ServerStatus& status);
std::string_view server_state_name(settings::ServerState state);

class LlamaInstance {
 public:
  LlamaInstance(std::uint16_t port, std::shared_ptr<ChildSlot> slot, std::shared_ptr<const Clock> clock);

  ServerStatus status() const;
  std::uint16_t port() const;
  void adopt_port(std::uint16_t port);
  void set_state(settings::ServerState state, std::optional<std::string> model_id);
  void set_running(std::string model_id, std::uint64_t real_n_ctx_per_slot, ActiveTuning tuning);
  void set_failed(std::string error, std::optional<std::string> model_id);
  void record_dispatch();
  bool is_still_starting_attempt(std::uint64_t attempt) const;

  std::shared_ptr<StderrTail> stderr_tail() const;
  void set_stderr_tail(std::shared_ptr<StderrTail> tail);
  // The key of the current launch; "" when none runs.
  std::string api_key() const;
  void set_api_key(std::string key);

  const std::shared_ptr<ChildSlot>& child_slot() const { return slot_; }
  async::AsyncMutex& process_lock() { return process_lock_; }
  // Guarded by process_lock().
  std::unique_ptr<DrainedChild> running;

 private:
  std::shared_ptr<ChildSlot> slot_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex status_mutex_;
  ServerStatus status_;
  std::string api_key_;
  mutable std::mutex tail_mutex_;
  std::shared_ptr<StderrTail> tail_;
  async::AsyncMutex process_lock_;
};

using StartingGuard = engine::StartingGuard<LlamaInstance>;

}  // namespace zv::engine::llama
