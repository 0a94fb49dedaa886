#pragma once
// Held by a dispatch while it waits for an engine's non-streamed reply: dropped while still armed (the client
// went away and the waiting request was dropped), it writes the request's one "disconnected" Live Log line and
// ends the request's in-flight context-usage marker. Every outcome disarms it first.

#include <chrono>
#include <memory>
#include <string>

#include "context/engine_id.hpp"
#include "util/clock.hpp"

namespace zv::log {
class LogStore;
}

namespace zv::finalize {

class ContextUsageTracker;

class NonStreamLogGuard {
 public:
  NonStreamLogGuard(std::string row_name, std::chrono::steady_clock::time_point start,
                    std::shared_ptr<const Clock> clock, std::shared_ptr<log::LogStore> log,
                    std::shared_ptr<ContextUsageTracker> context_usage, std::string client_label,
                    context::EngineId engine);
  NonStreamLogGuard(const NonStreamLogGuard&) = delete;
  NonStreamLogGuard& operator=(const NonStreamLogGuard&) = delete;
  ~NonStreamLogGuard();

  void disarm();

 private:
  void clear_in_flight();

  std::string row_name_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<log::LogStore> log_;
  std::shared_ptr<ContextUsageTracker> context_usage_;
  std::string client_label_;
  context::EngineId engine_;
  bool armed_ = true;
};

}  // namespace zv::finalize
