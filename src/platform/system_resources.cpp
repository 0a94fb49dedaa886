#include "platform/system_resources.hpp"

#include "platform/machine_probe.hpp"

namespace zv::platform {

namespace asio = boost::asio;

void write_json(json::Writer& w, const SystemResources& r) {
  w.begin_object();
  w.field("apple_silicon", r.apple_silicon);
  w.field("total_ram_bytes", r.total_ram_bytes);
  w.field("available_ram_bytes", r.available_ram_bytes);
  w.field("warning", r.warning);
  w.field("chip", r.chip);
  w.field("cpu_name", r.cpu_name);
  w.key("thermal_state");
  if (r.thermal_state) {
    w.string(thermal_state_name(*r.thermal_state));
  } else {
    w.null();
  }
  w.end_object();
}

asio::awaitable<SystemResources> system_resources(MachineProbe& machine) {
  SystemResources r;
  r.apple_silicon = co_await machine.is_apple_silicon();
  r.total_ram_bytes = co_await machine.total_memory_bytes();
  r.available_ram_bytes = co_await machine.available_memory_bytes();
  if (r.apple_silicon) {
    r.chip = co_await machine.detect_chip();
  } else {
    r.cpu_name = co_await machine.cpu_name();
  }
  if (!r.total_ram_bytes) {
    r.warning = "Couldn't determine this machine's total memory \u2014 proceed with caution.";
  } else if (!r.available_ram_bytes) {
    r.warning = "Couldn't determine how much memory is actually free right now \u2014 proceed with caution.";
  }
  r.thermal_state = machine.thermal_state();
  co_return r;
}

asio::awaitable<MachineProfile> machine_profile(MachineProbe& machine) {
  const SystemResources summary = co_await system_resources(machine);
  const auto metal = co_await machine.metal_device_info();
  co_return MachineProfile{summary.total_ram_bytes, summary.available_ram_bytes,
                           metal ? std::optional<std::uint64_t>(metal->max_recommended_working_set_size) : std::nullopt,
                           summary.chip};
}

std::uint32_t recommended_mlx_concurrency_for(std::optional<std::uint64_t> total_ram_bytes) {
  return !total_ram_bytes || *total_ram_bytes >= 32'000'000'000ULL ? 4 : 2;
}

asio::awaitable<void> detect_and_cache_recommended_mlx_concurrency(MachineProbe& machine) {
  const MachineProfile profile = co_await machine_profile(machine);
  machine.set_recommended_mlx_concurrency(recommended_mlx_concurrency_for(profile.total_ram_bytes));
}

}  // namespace zv::platform
