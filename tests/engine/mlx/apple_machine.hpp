#pragma once
// A machine that says it is Apple silicon with plenty of memory (128 GiB unless told, three quarters of it free), so
// MLX starts pass the capability check; no Metal answer, as on the CPU build of MLX. Its chip reads can be held on
// cue.

#include "platform/machine_probe.hpp"
#include "support/held_reads.hpp"

namespace zv::testing {

class AppleSiliconMachine final : public platform::MachineProbe {
 public:
  explicit AppleSiliconMachine(std::uint64_t total_bytes = 128ULL << 30) : total_(total_bytes) {}

  boost::asio::awaitable<bool> is_apple_silicon() override { co_return true; }
  boost::asio::awaitable<std::optional<std::uint64_t>> total_memory_bytes() override { co_return total_; }
  boost::asio::awaitable<std::optional<std::uint64_t>> available_memory_bytes() override { co_return total_ / 4 * 3; }
  boost::asio::awaitable<std::optional<platform::AppleChip>> detect_chip() override {
    co_await chip_reads.wait_while_held();
    co_return std::nullopt;
  }
  std::optional<std::string> cached_chip_raw() const override { return std::nullopt; }
  boost::asio::awaitable<std::optional<platform::MetalDeviceInfo>> metal_device_info() override {
    co_return std::nullopt;
  }
  std::optional<platform::ThermalState> thermal_state() override { return std::nullopt; }
  boost::asio::awaitable<std::optional<platform::MemoryPressureLevel>> memory_pressure() override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<platform::TopMemoryConsumer>> top_external_memory_consumer() override {
    co_return std::nullopt;
  }

  HeldReads chip_reads;

 private:
  std::uint64_t total_;
};

}  // namespace zv::testing
