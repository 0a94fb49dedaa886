#include "engine/llama/llama_instance.hpp"

namespace zv::engine::llama {

using settings::ServerState;

std::string_view server_state_name(ServerState state) {
  switch (state) {
    case ServerState::starting: return "starting";
    case ServerState::running: return "running";
    case ServerState::failed: return "failed";
    case ServerState::stopped: break;
  }
  return "stopped";
}

void write_json(json::Writer& w, const ActiveTuning& tuning) {
  w.begin_object();
  w.field("requested", tuning.requested);
  w.field("flags", tuning.flags);
  w.field("real_spec_types", tuning.real_spec_types);
  w.end_object();
}

void write_json(json::Writer& w, const ServerStatus& s) {
  w.begin_object();
  w.field("state", server_state_name(s.state));
  w.field("error", s.error);
  w.field("model_id", s.model_id);
  w.field("load_generation", s.load_generation);
  w.field("dispatches_since_load", s.dispatches_since_load);
  w.field("real_n_ctx_per_slot", s.real_n_ctx_per_slot);
  w.field("tuning", s.tuning);
  w.field("port", s.port);
  w.field("live_rss_bytes", s.live_rss_bytes);
  w.end_object();
}

LlamaInstance::LlamaInstance(std::uint16_t port, std::shared_ptr<ChildSlot> slot, std::shared_ptr<const Clock> clock)
    : slot_(std::move(slot)), clock_(std::move(clock)) {
  if (port != 0) status_.port = port;
}

ServerStatus LlamaInstance::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::uint16_t LlamaInstance::port() const {
  std::lock_guard lock(status_mutex_);
  return status_.port.value_or(0);
}

void LlamaInstance::adopt_port(std::uint16_t port) {
  std::lock_guard lock(status_mutex_);
  status_.port = port;
}

void LlamaInstance::set_state(ServerState state, std::optional<std::string> model_id) {
  std::lock_guard lock(status_mutex_);
  status_.state = state;
  status_.error.reset();
  status_.model_id = std::move(model_id);
  switch (state) {
    case ServerState::starting:
      status_.load_generation += 1;
      status_.dispatches_since_load = 0;
      status_.starting_since = clock_->now_monotonic();
      status_.running_since.reset();
      status_.real_n_ctx_per_slot.reset();
      status_.tuning.reset();
      break;
    case ServerState::running:
      status_.running_since = clock_->now_monotonic();
      status_.starting_since.reset();
      break;
    case ServerState::stopped:
    case ServerState::failed:
      status_.real_n_ctx_per_slot.reset();
      status_.tuning.reset();
      status_.starting_since.reset();
      status_.running_since.reset();
      break;
  }
}

void LlamaInstance::set_running(std::string model_id, std::uint64_t real_n_ctx_per_slot, ActiveTuning tuning) {
  std::lock_guard lock(status_mutex_);
  status_.state = ServerState::running;
  status_.error.reset();
  status_.model_id = std::move(model_id);
  status_.real_n_ctx_per_slot = real_n_ctx_per_slot;
  status_.tuning = std::move(tuning);
  status_.running_since = clock_->now_monotonic();
  status_.starting_since.reset();
}

void LlamaInstance::set_failed(std::string error, std::optional<std::string> model_id) {
  std::lock_guard lock(status_mutex_);
  status_.state = ServerState::failed;
  status_.error = std::move(error);
  status_.model_id = std::move(model_id);
  status_.real_n_ctx_per_slot.reset();
  status_.tuning.reset();
  status_.starting_since.reset();
  status_.running_since.reset();
}

void LlamaInstance::record_dispatch() {
  std::lock_guard lock(status_mutex_);
  status_.dispatches_since_load += 1;
}

bool LlamaInstance::is_still_starting_attempt(std::uint64_t attempt) const {
  std::lock_guard lock(status_mutex_);
  return status_.state == ServerState::starting && status_.load_generation == attempt;
}

std::shared_ptr<StderrTail> LlamaInstance::stderr_tail() const {
  std::lock_guard lock(tail_mutex_);
  return tail_;
}

void LlamaInstance::set_stderr_tail(std::shared_ptr<StderrTail> tail) {
  std::lock_guard lock(tail_mutex_);
  tail_ = std::move(tail);
}

std::string LlamaInstance::api_key() const {
  std::lock_guard lock(status_mutex_);
  return api_key_;
}

void LlamaInstance::set_api_key(std::string key) {
  std::lock_guard lock(status_mutex_);
  api_key_ = std::move(key);
}

}  // namespace zv::engine::llama
