#pragma once
// The memory-pressure and thermal monitor: every 5 seconds it reads the thermal state and the system's
// memory-pressure level, writes their changes to the Live Log, and while pressure is CRITICAL stops the resident
// model cheapest to bring back, at most one a pass and no sooner than 30 seconds after its last confirmed stop.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/memory_readings.hpp"
#include "platform/thermal.hpp"
#include "residency/eviction.hpp"

namespace zv::residency {

inline constexpr std::chrono::seconds kMonitorPeriod{5};
inline constexpr std::chrono::seconds kCriticalEvictionSpacing{30};

class PressureMonitor {
 public:
  explicit PressureMonitor(ResidencyInputs inputs) : inputs_(std::move(inputs)) {}

  // One pass: the thermal step, the memory-pressure step and, at CRITICAL, the eviction step.
  boost::asio::awaitable<void> pass(context::AppCtx& ctx);

 private:
  void thermal_step(context::AppCtx& ctx);
  boost::asio::awaitable<std::optional<platform::MemoryPressureLevel>> pressure_step(context::AppCtx& ctx);
  boost::asio::awaitable<void> critical_step(context::AppCtx& ctx);

  ResidencyInputs inputs_;
  std::optional<std::chrono::steady_clock::time_point> last_critical_eviction_;
  std::optional<platform::MemoryPressureLevel> last_pressure_;
  bool unavailable_warned_ = false;
  std::optional<platform::ThermalState> last_thermal_;
};

// Starts the monitor on the context's executor and clock; it runs for the life of the process, sharing the
// residency inputs of the context's memory admission when that is a `MemoryAdmission`, else reading the
// context's own services.
void start_memory_pressure_monitor(const std::shared_ptr<context::AppCtx>& ctx);

}  // namespace zv::residency
