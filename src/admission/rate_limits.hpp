#pragma once
// Dispatch rate and volume limits per model alias: a burst limit on dispatches in the last 10 seconds and a
// sustained limit on dispatches and on tokens in the last 600 seconds, one set per engine. Windows are fixed:
// a window starts at a key's first use (or first use after it expired) and lasts its length. A request over a
// limit is refused with 429 and a retry-after of the whole seconds left in the window, at least 1.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "context/engine_id.hpp"
#include "engine/pipeline_outcome.hpp"
#include "settings/guard_settings.hpp"
#include "util/clock.hpp"

namespace zv::log {
class LogStore;
}

namespace zv::admission {

inline constexpr std::chrono::seconds kBurstWindow{10};
inline constexpr std::chrono::seconds kSustainedWindow{600};

// Dispatch counts per key in fixed windows.
class PerAliasRateLimiter {
 public:
  explicit PerAliasRateLimiter(std::shared_ptr<const Clock> clock);

  // Counts one dispatch when the limit allows; otherwise the time left in the key's window.
  std::optional<std::chrono::nanoseconds> try_admit(const std::string& key, std::uint32_t limit,
                                                    std::chrono::nanoseconds window);
  // The answer try_admit would give, without counting or restarting anything.
  std::optional<std::chrono::nanoseconds> peek(const std::string& key, std::uint32_t limit,
                                               std::chrono::nanoseconds window) const;
  // Takes one dispatch back while the key's window is current.
  void refund(const std::string& key, std::chrono::nanoseconds window);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::uint32_t count = 0;
  };
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

// Token volume per key in fixed windows.
class WindowedVolumeLedger {
 public:
  explicit WindowedVolumeLedger(std::shared_ptr<const Clock> clock);

  // The time left in the key's window when its volume has reached the limit; none otherwise.
  std::optional<std::chrono::nanoseconds> peek(const std::string& key, std::uint64_t limit,
                                               std::chrono::nanoseconds window) const;
  // Adds tokens (saturating), starting a fresh window first when the current one has expired.
  void record(const std::string& key, std::uint64_t tokens, std::chrono::nanoseconds window);

 private:
  struct Window {
    std::uint64_t volume = 0;
    std::chrono::steady_clock::time_point start;
  };
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

// One engine's limiters.
struct EngineLimits {
  explicit EngineLimits(const std::shared_ptr<const Clock>& clock) : burst(clock), sustained(clock), volume(clock) {}
  PerAliasRateLimiter burst;
  PerAliasRateLimiter sustained;
  WindowedVolumeLedger volume;
};

// Whole seconds left, at least 1.
std::uint64_t retry_after_secs(std::chrono::nanoseconds left);

// The burst check: counts the dispatch, or logs ("dispatch_rate_limit") and returns the 429 refusal.
std::optional<engine::RateLimited> check_dispatch_rate_limit(log::LogStore& log, PerAliasRateLimiter& burst,
                                                             std::string_view alias, std::uint32_t limit,
                                                             context::EngineId engine);
// The refusal of a full burst window (also what the auto-load's look-only check answers).
engine::RateLimited burst_limit_refusal(log::LogStore& log, std::string_view alias, std::uint32_t limit,
                                        std::chrono::nanoseconds left, context::EngineId engine);
// The sustained check: dispatch count first (counted), then token volume.
std::optional<engine::RateLimited> check_sustained_dispatch_limit(log::LogStore& log, EngineLimits& limits,
                                                                  std::string_view alias, std::uint32_t count_limit,
                                                                  std::uint64_t token_limit, context::EngineId engine);
// Both checks for the engine's settings, burst first.
std::optional<engine::RateLimited> check_dispatch_limits(log::LogStore& log, EngineLimits& limits,
                                                         std::string_view alias,
                                                         const settings::GuardSettings& settings,
                                                         context::EngineId engine);
// After a vision reroute changed the model: both checks again for the dispatched alias on its own engine.
std::optional<engine::RateLimited> recheck_dispatch_rate_limit_after_reroute(log::LogStore& log, EngineLimits& llama,
                                                                             EngineLimits& mlx,
                                                                             std::string_view asked_alias,
                                                                             std::string_view dispatched_alias,
                                                                             const settings::GuardSettings& settings);

}  // namespace zv::admission
