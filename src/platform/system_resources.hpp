#pragma once
// The machine-resources summary the dashboard shows, and the machine snapshot that sizing decisions take:
// both built fresh from a `MachineProbe` on every call.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "platform/apple_chip.hpp"
#include "platform/thermal.hpp"

namespace zv::platform {

class MachineProbe;

struct SystemResources {
  bool apple_silicon = false;
  std::optional<std::uint64_t> total_ram_bytes;
  std::optional<std::uint64_t> available_ram_bytes;
  std::optional<std::string> warning;  // when a memory figure could not be read
  std::optional<AppleChip> chip;       // Apple silicon only
  // Elsewhere: the processor's name as the system reports it (on Linux the architecture when it names none).
  std::optional<std::string> cpu_name;
  std::optional<ThermalState> thermal_state;
};

// Members in declared order, absent values as null.
void write_json(json::Writer& w, const SystemResources& resources);

// Apple silicon, total, available, the chip (asked only on Apple silicon) or else the processor's name, the
// warning, the thermal state.
boost::asio::awaitable<SystemResources> system_resources(MachineProbe& machine);

struct MachineProfile {
  std::optional<std::uint64_t> total_ram_bytes;
  std::optional<std::uint64_t> available_ram_bytes;
  std::optional<std::uint64_t> metal_recommended_max_working_set_size;
  std::optional<AppleChip> chip;
};

// The summary's memory and chip, and Metal's working-set ceiling.
boost::asio::awaitable<MachineProfile> machine_profile(MachineProbe& machine);

// 4 from 32,000,000,000 bytes of total memory and when it is unknown, 2 below.
std::uint32_t recommended_mlx_concurrency_for(std::optional<std::uint64_t> total_ram_bytes);

// The start-up probe: takes one snapshot (which fills the machine's set-once facts) and fixes the recommended
// MLX concurrency from its total memory.
boost::asio::awaitable<void> detect_and_cache_recommended_mlx_concurrency(MachineProbe& machine);

}  // namespace zv::platform
