#pragma once
// Observe-only advisor: after a client request auto-loaded a catalog model, describes in one Live Log line
// the machine the model was started on. It changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::log {
class LogStore;
}

namespace zv::engine::spawn_config_advisor {

// The machine facts the advisor reads; filled from the machine profile by the caller.
struct MachineFacts {
  struct Chip {
    std::string raw_brand;
    std::uint32_t family = 0;
    bool metal4_nax = false;
  };
  std::optional<Chip> chip;
  std::optional<std::uint64_t> available_memory_bytes;
  std::optional<std::uint64_t> metal_recommended_working_set_bytes;
};

struct SpawnObservation {
  std::string model_id;
  std::string display_name;
  std::string summary;  // "chip: ...; available RAM: ...; Metal working-set ceiling: ..."
};

SpawnObservation observe(const MachineFacts& machine, std::string_view model_id, std::string_view display_name);
void log_observation(log::LogStore& log, const SpawnObservation& observation);

}  // namespace zv::engine::spawn_config_advisor
