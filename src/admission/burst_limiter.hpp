#pragma once
// The burst limit of dispatches: per model name, fixed 10-second windows. One limiter per engine; the pre-load
// check of the auto-load only looks, the engine dispatch counts.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pipeline_outcome.hpp"
#include "util/clock.hpp"

namespace zv::gateway {
struct AppCtx;
}

namespace zv::admission {

class BurstLimiter {
 public:
  static constexpr std::chrono::seconds kWindow{10};

  explicit BurstLimiter(std::shared_ptr<const Clock> clock);

  // Counts one dispatch when the limit allows; otherwise the time left in the name's window.
  std::optional<std::chrono::nanoseconds> try_admit(const std::string& key, std::uint32_t limit);
  // The same answer without counting anything.
  std::optional<std::chrono::nanoseconds> peek(const std::string& key, std::uint32_t limit) const;

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::uint32_t count = 0;
  };
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

// The refusal of a full burst window: message, Live Log line (category "dispatch_rate_limit") and outcome.
engine::RateLimited burst_limit_refusal(gateway::AppCtx& ctx, std::string_view name, std::uint32_t limit,
                                        std::chrono::nanoseconds left, engine::EngineId engine);

}  // namespace zv::admission
