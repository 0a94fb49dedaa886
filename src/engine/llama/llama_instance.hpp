#pragma once
// One GGUF model's llama-server instance: its status record as the dashboard sees it, on top of what every
// engine instance keeps (running child, process lock, child-registry slot, stderr tail, per-launch key).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_instance.hpp"
#include "engine/starting_guard.hpp"
#include "json/json.hpp"
#include "settings/engine_facts.hpp"
#include "settings/llama_tuning.hpp"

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
using engine::server_state_name;

class LlamaInstance : public EngineInstance<ServerStatus, &ServerStatus::port> {
 public:
  using EngineInstance::EngineInstance;

  void set_state(settings::ServerState state, std::optional<std::string> model_id);
  void set_running(std::string model_id, std::uint64_t real_n_ctx_per_slot, ActiveTuning tuning);
  void set_failed(std::string error, std::optional<std::string> model_id);
};

using StartingGuard = engine::StartingGuard<LlamaInstance>;

}  // namespace zv::engine::llama
