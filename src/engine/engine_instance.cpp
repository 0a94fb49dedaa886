#include "engine/engine_instance.hpp"

namespace zv::engine {

std::string_view server_state_name(settings::ServerState state) {
  switch (state) {
    case settings::ServerState::starting: return "starting";
    case settings::ServerState::running: return "running";
    case settings::ServerState::failed: return "failed";
    case settings::ServerState::stopped: break;
  }
  return "stopped";
}

}  // namespace zv::engine
