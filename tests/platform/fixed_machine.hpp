#pragma once
// A machine whose facts the test sets: its chip (not Apple silicon unless told), memory, Metal ceiling, thermal
// state and a script of memory-pressure readings (the last one repeats). Free memory is the total unless set apart;
// memory reads can be made to stall (a probe that never answers), and reads of the CPU's name held on cue.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

#include "platform/machine_probe.hpp"
#include "support/held_reads.hpp"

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
  void set_apple_silicon(bool apple) {
    lock([&] { apple_silicon_ = apple; });
  }
  void set_total(std::optional<std::uint64_t> bytes) {
    lock([&] { total_ = bytes; });
  }
  void set_available(std::optional<std::uint64_t> bytes) {
    lock([&] { available_.emplace(bytes); });
  }
  // From now on every memory read waits for ever.
  void stall_memory_reads() {
    lock([&] { stalled_ = true; });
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

  boost::asio::awaitable<bool> is_apple_silicon() override {
    co_return get([&] { return apple_silicon_; });
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> total_memory_bytes() override {
    co_await stall_if_asked();
    co_return get([&] { return total_; });
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> available_memory_bytes() override {
    co_await stall_if_asked();
    co_return get([&] { return available_ ? *available_ : total_; });
  }
  boost::asio::awaitable<std::optional<platform::AppleChip>> detect_chip() override { co_return std::nullopt; }
  std::optional<std::string> cached_chip_raw() const override { return std::nullopt; }
  boost::asio::awaitable<std::optional<std::string>> cpu_name() override {
    co_await cpu_name_reads.wait_while_held();
    co_return std::nullopt;
  }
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

  HeldReads cpu_name_reads;

 private:
  boost::asio::awaitable<void> stall_if_asked() {
    if (!get([&] { return stalled_; })) co_return;
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24 * 365));
    co_await never.async_wait(boost::asio::use_awaitable);
  }

  std::mutex mutex_;
  bool apple_silicon_ = false;
  std::optional<std::uint64_t> total_;
  std::optional<std::optional<std::uint64_t>> available_;
  bool stalled_ = false;
  std::optional<std::uint64_t> ceiling_;
  std::optional<platform::ThermalState> thermal_;
  std::deque<std::optional<platform::MemoryPressureLevel>> pressure_;
};

}  // namespace zv::testing
