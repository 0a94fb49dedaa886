#include "platform/thermal.hpp"

namespace zv::platform {

std::string_view thermal_state_name(ThermalState state) {
  switch (state) {
    case ThermalState::fair: return "fair";
    case ThermalState::serious: return "serious";
    case ThermalState::critical: return "critical";
    case ThermalState::nominal: break;
  }
  return "nominal";
}

std::optional<ThermalState> thermal_state_from_os(std::int64_t value) {
  if (value < 0 || value > 3) return std::nullopt;
  return static_cast<ThermalState>(value);
}

}  // namespace zv::platform
