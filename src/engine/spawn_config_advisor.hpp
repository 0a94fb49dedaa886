#pragma once
// Observe-only advisor: after a client request auto-loaded a catalog model, describes in one Live Log line
// the machine the model was started on. It changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_resources.hpp"

namespace zv::log {
class LogStore;
}

namespace zv::engine::spawn_config_advisor {

struct SpawnObservation {
  std::string model_id;
  std::string display_name;
  std::string summary;  // "chip: ...; available RAM: ...; Metal working-set ceiling: ..."
};

SpawnObservation observe(const platform::MachineProfile& machine, std::string_view model_id,
                         std::string_view display_name);
void log_observation(log::LogStore& log, const SpawnObservation& observation);

}  // namespace zv::engine::spawn_config_advisor
