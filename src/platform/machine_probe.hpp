#pragma once
// What the gateway knows of the machine it runs on. Facts that cannot change during a run (Apple silicon or
// not, total memory, the chip, Metal's working-set ceiling) are read once and kept, a failed read as readily as
// a success (the Metal query alone is retried, at most once a minute); the memory free now, the memory-pressure
// level, the thermal state and the biggest other memory user are read afresh on every call. A fact that cannot
// be read is unknown, never an error.
//
// `MacMachine` asks the macOS tools (`sysctl`, `vm_stat`, `ps`, `uname`, a Python with MLX); `LinuxMachine`
// reads the kernel's /proc files, names the processor from them, and knows no Apple chip, Metal ceiling or thermal
// state.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/apple_chip.hpp"
#include "platform/memory_readings.hpp"
#include "platform/metal_memory.hpp"
#include "platform/set_once.hpp"
#include "platform/thermal.hpp"
#include "platform/tool_runner.hpp"
#include "util/clock.hpp"

namespace zv::platform {

class MachineProbe {
 public:
  virtual ~MachineProbe() = default;

  virtual boost::asio::awaitable<bool> is_apple_silicon() = 0;
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> total_memory_bytes() = 0;
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> available_memory_bytes() = 0;
  // The chip, detected once.
  virtual boost::asio::awaitable<std::optional<AppleChip>> detect_chip() = 0;
  // The brand text of the chip once detection has found one; never starts a detection.
  virtual std::optional<std::string> cached_chip_raw() const = 0;
  // The processor's name as the system reports it, read once; none where the system names none.
  virtual boost::asio::awaitable<std::optional<std::string>> cpu_name() { co_return std::nullopt; }
  virtual boost::asio::awaitable<std::optional<MetalDeviceInfo>> metal_device_info() = 0;
  virtual std::optional<ThermalState> thermal_state() = 0;
  // None when the signal is unavailable.
  virtual boost::asio::awaitable<std::optional<MemoryPressureLevel>> memory_pressure() = 0;
  virtual boost::asio::awaitable<std::optional<TopMemoryConsumer>> top_external_memory_consumer() = 0;

  // The requests one MLX model should serve at once when the user has not set the number: fixed once by the
  // start-up probe, 4 until then.
  std::uint32_t recommended_mlx_concurrency() const { return mlx_concurrency_.get().value_or(4); }
  void set_recommended_mlx_concurrency(std::uint32_t value) { mlx_concurrency_.set_if_empty(value); }

 private:
  SetOnce<std::uint32_t> mlx_concurrency_;
};

struct MacMachineOptions {
  ToolLocator tools = ToolLocator::system();
  std::filesystem::path python_env_dir;  // "python-env" in the application-data directory
  std::shared_ptr<const Clock> clock;    // time limits and the Metal query's quiet period
  std::uint32_t own_pid = 0;             // 0: this process
  // The process thermal state as the operating system numbers it (0 to 3); unknown without a platform binding.
  std::function<std::optional<std::int64_t>()> thermal_source;
  std::chrono::milliseconds tool_time_limit{5000};
  std::chrono::milliseconds chip_time_limit{2000};
  std::chrono::milliseconds python_time_limit{10000};
};

// One tool and its arguments.
struct MacTool {
  std::string name;
  std::vector<std::string> args;
};

class MacMachine final : public MachineProbe {
 public:
  explicit MacMachine(MacMachineOptions options);

  boost::asio::awaitable<bool> is_apple_silicon() override;
  boost::asio::awaitable<std::optional<std::uint64_t>> total_memory_bytes() override;
  boost::asio::awaitable<std::optional<std::uint64_t>> available_memory_bytes() override;
  boost::asio::awaitable<std::optional<AppleChip>> detect_chip() override;
  std::optional<std::string> cached_chip_raw() const override;
  boost::asio::awaitable<std::optional<MetalDeviceInfo>> metal_device_info() override;
  std::optional<ThermalState> thermal_state() override;
  boost::asio::awaitable<std::optional<MemoryPressureLevel>> memory_pressure() override;
  boost::asio::awaitable<std::optional<TopMemoryConsumer>> top_external_memory_consumer() override;

 private:
  // Runs a tool by name; a tool that is not found does not start.
  boost::asio::awaitable<ToolOutput> run(const MacTool& tool, std::chrono::milliseconds limit);

  MacMachineOptions options_;
  SetOnce<bool> apple_silicon_;
  SetOnce<std::optional<std::uint64_t>> total_memory_;
  SetOnce<std::optional<AppleChip>> chip_;
  SetOnce<MetalDeviceInfo> metal_;
  std::atomic<std::uint64_t> metal_last_failure_ms_{0};  // wall-clock Unix ms of the last failed query, 0: none
};

struct LinuxMachineOptions {
  std::filesystem::path proc_dir = "/proc";
  std::filesystem::path python_env_dir;  // engine processes run from under it
  std::uint32_t own_pid = 0;             // 0: this process
};

class LinuxMachine final : public MachineProbe {
 public:
  explicit LinuxMachine(LinuxMachineOptions options = {});

  boost::asio::awaitable<bool> is_apple_silicon() override;
  boost::asio::awaitable<std::optional<std::uint64_t>> total_memory_bytes() override;
  boost::asio::awaitable<std::optional<std::uint64_t>> available_memory_bytes() override;
  boost::asio::awaitable<std::optional<AppleChip>> detect_chip() override;
  std::optional<std::string> cached_chip_raw() const override;
  // The name /proc/cpuinfo gives the processor, else the machine's architecture.
  boost::asio::awaitable<std::optional<std::string>> cpu_name() override;
  boost::asio::awaitable<std::optional<MetalDeviceInfo>> metal_device_info() override;
  std::optional<ThermalState> thermal_state() override;
  boost::asio::awaitable<std::optional<MemoryPressureLevel>> memory_pressure() override;
  boost::asio::awaitable<std::optional<TopMemoryConsumer>> top_external_memory_consumer() override;

 private:
  LinuxMachineOptions options_;
  SetOnce<std::optional<std::uint64_t>> total_memory_;
  SetOnce<std::optional<std::string>> cpu_name_;
};

// The machine this program runs on: `LinuxMachine` on Linux, `MacMachine` with the system's tools on macOS.
std::shared_ptr<MachineProbe> make_host_machine(const std::filesystem::path& python_env_dir,
                                                std::shared_ptr<const Clock> clock);

}  // namespace zv::platform
