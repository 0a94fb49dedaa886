/*
 * Turns the measured facts of a machine into one readable summary and writes it to the log as an
 * info line. `observe` only builds text from the profile it is given and `log_observation` only
 * pushes that text, so neither affects how an engine is started.
 */
#include "engine/spawn_config_advisor.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace zv::engine::spawn_config_advisor {

namespace {

// Decimal gigabytes (10^9 bytes) with one decimal, so 17'179'869'184 bytes reads "17.2", not
// "16.0".
std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1'000'000'000.0);
}

}  // namespace

// Each optional measurement that is absent is worded "unmeasured", which keeps it apart from a
// measured zero: 0 bytes free reads "0.0 GB free".
SpawnObservation observe(const platform::MachineProfile& machine, std::string_view model_id,
                         std::string_view display_name) {
  const std::string chip = machine.chip
                               ? fmt::format("{} (family {}, Metal-4 NAX {})", machine.chip->raw,
                                             static_cast<unsigned>(machine.chip->family), machine.chip->metal4_nax)
                               : std::string("unmeasured");
  const std::string memory = machine.available_ram_bytes
                                 ? fmt::format("{} GB free", gigabytes(*machine.available_ram_bytes))
                                 : std::string("unmeasured");
  const std::string ceiling = machine.metal_recommended_max_working_set_size
                                  ? fmt::format("{} GB", gigabytes(*machine.metal_recommended_max_working_set_size))
                                  : std::string("unmeasured (no MLX venv provisioned yet)");
  return SpawnObservation{
      std::string(model_id), std::string(display_name),
      fmt::format("chip: {}; available RAM: {}; Metal working-set ceiling: {}", chip, memory, ceiling)};
}

void log_observation(log::LogStore& log, const SpawnObservation& observation) {
  log.push(log::LogCategory::SpawnConfigAdvisor, "info",
           fmt::format("spawn_config_advisor (observe-only, does not act): {} \u2014 {}", observation.display_name,
                       observation.summary));
}

}  // namespace zv::engine::spawn_config_advisor
