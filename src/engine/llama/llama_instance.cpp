/*
 * Turns a llama.cpp instance's status into JSON and moves that status between lifecycle states.
 * Each setter makes its changes inside one update_status call, so the shared lifecycle fields and
 * the llama.cpp ones change in the same update. The confirmed context size and the tuning belong
 * to a running server: set_running fills them in and set_failed clears them.
 */
#include "engine/llama/llama_instance.hpp"

namespace zv::engine::llama {

using settings::ServerState;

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

void LlamaInstance::set_state(ServerState state, std::optional<std::string> model_id) {
  update_status([&](ServerStatus& status) {
    apply_lifecycle_state(status, state, std::move(model_id), now());
    // A caller passing `running` keeps the context size and tuning already recorded. With any
    // other state both are dropped, so a stopped or starting instance doesn't show the figures of
    // an earlier load.
    if (state == ServerState::running) return;
    status.real_n_ctx_per_slot.reset();
    status.tuning.reset();
  });
}

void LlamaInstance::set_running(std::string model_id, std::uint64_t real_n_ctx_per_slot, ActiveTuning tuning) {
  update_status([&](ServerStatus& status) {
    apply_lifecycle_state(status, ServerState::running, std::move(model_id), now());
    status.real_n_ctx_per_slot = real_n_ctx_per_slot;
    status.tuning = std::move(tuning);
  });
}

void LlamaInstance::set_failed(std::string error, std::optional<std::string> model_id) {
  update_status([&](ServerStatus& status) {
    apply_failed_state(status, std::move(error), std::move(model_id));
    status.real_n_ctx_per_slot.reset();
    status.tuning.reset();
  });
}

}  // namespace zv::engine::llama
