#pragma once
// A machine whose facts the test sets: memory, Metal ceiling, thermal state and a script of memory-pressure
// readings (the last one repeats).

#include <deque>
#include <mutex>

#include "platform/machine_probe.hpp"

namespace zv::testing {

class FixedMachine final : public platform::MachineProbe {
 private:
  template <class F>
  void lock(F f) {
    std::lock_guard guard(mutex_);
    f();
  }
  template <class F>
  auto get(F f) {
    std::lock_guard guard(mutex_);
    return f();
  }

 public:
  void set_total(std::optional<std::uint64_t> bytes) {
    lock([&] { total_ = bytes; });
  }
  void set_ceiling(std::optional<std::uint64_t> bytes) {
    lock([&] { ceiling_ = bytes; });
  }
  void set_thermal(std::optional<platform::ThermalState> state) {
    lock([&] { thermal_ = state; });
  }
  // Readings handed out one per call; the last stays.
  void script_pressure(std::deque<std::optional<platform::MemoryPressureLevel>> readings) {
    lock([&] { pressure_ = std::move(readings); });
  }

  boost::asio::awaitable<bool> is_apple_silicon() override { co_return false; }
  boost::asio::awaitable<std::optional<std::uint64_t>> total_memory_bytes() override {
    co_return get([&] { return total_; });
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> available_memory_bytes() override {
    co_return get([&] { return total_; });
  }
  boost::asio::awaitable<std::optional<platform::AppleChip>> detect_chip() override { co_return std::nullopt; }
  std::optional<std::string> cached_chip_raw() const override { return std::nullopt; }
  boost::asio::awaitable<std::optional<platform::MetalDeviceInfo>> metal_device_info() override {
    const auto ceiling = get([&] { return ceiling_; });
    if (!ceiling) co_return std::nullopt;
    co_return platform::MetalDeviceInfo{*ceiling, *ceiling};
  }
  std::optional<platform::ThermalState> thermal_state() override {
    return get([&] { return thermal_; });
  }
  boost::asio::awaitable<std::optional<platform::MemoryPressureLevel>> memory_pressure() override {
    co_return get([&]() -> std::optional<platform::MemoryPressureLevel> {
      if (pressure_.empty()) return std::nullopt;
      auto reading = pressure_.front();
      if (pressure_.size() > 1) pressure_.pop_front();
      return reading;
    });
  }
  boost::asio::awaitable<std::optional<platform::TopMemoryConsumer>> top_external_memory_consumer() override {
    co_return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::optional<std::uint64_t> total_;
  std::optional<std::uint64_t> ceiling_;
  std::optional<platform::ThermalState> thermal_;
  std::deque<std::optional<platform::MemoryPressureLevel>> pressure_;
};

}  // namespace zv::testing
