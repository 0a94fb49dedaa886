#pragma once
// The thermal state of the process as the operating system classifies it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::platform {

enum class ThermalState : std::uint8_t { nominal = 0, fair = 1, serious = 2, critical = 3 };

// "nominal", "fair", "serious", "critical".
std::string_view thermal_state_name(ThermalState state);

// The operating system's value 0 to 3; none for any other.
std::optional<ThermalState> thermal_state_from_os(std::int64_t value);

}  // namespace zv::platform
