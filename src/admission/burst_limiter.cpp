/*
 * Limits dispatches per name by counting them in a ten-second window, and builds the refusal for a
 * name that is over its limit. An empty optional from either check means the dispatch may go on,
 * while a duration is the wait until the window ends. That duration is what burst_limit_refusal
 * takes as `left`. Both checks read the windows under one mutex, and only try_admit changes them.
 */
#include "admission/burst_limiter.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "gateway/app_ctx.hpp"
#include "log/log.hpp"

namespace zv::admission {

BurstLimiter::BurstLimiter(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::optional<std::chrono::nanoseconds> BurstLimiter::try_admit(const std::string& key, std::uint32_t limit) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  auto [it, inserted] = windows_.try_emplace(key, Window{now, 0});
  Window& w = it->second;
  const auto elapsed = now - w.start;
  // A window opens with the first dispatch after the previous one ran out, not at fixed clock
  // times. One opened at second 3 with its count full refuses a call at second 12 with 1 s left,
  // and a call at second 13 opens the next window.
  if (elapsed >= kWindow) w = Window{now, 0};
  if (w.count < limit) {
    ++w.count;
    return std::nullopt;
  }
  return std::max<std::chrono::nanoseconds>(kWindow - elapsed, std::chrono::nanoseconds(0));
}

std::optional<std::chrono::nanoseconds> BurstLimiter::peek(const std::string& key, std::uint32_t limit) const {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  // A name without a window has no count, so only a limit of 0 refuses it, with the whole window
  // as the wait.
  if (it == windows_.end()) return limit == 0 ? std::optional(std::chrono::nanoseconds(kWindow)) : std::nullopt;
  const auto elapsed = now - it->second.start;
  if (elapsed >= kWindow || it->second.count < limit) return std::nullopt;
  return std::max<std::chrono::nanoseconds>(kWindow - elapsed, std::chrono::nanoseconds(0));
}

engine::RateLimited burst_limit_refusal(gateway::AppCtx& ctx, std::string_view name, std::uint32_t limit,
                                        std::chrono::nanoseconds left, engine::EngineId engine) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  // The cast drops fractions, so 2.7 s gives 2, and anything under a second is raised to 1 so that
  // the client is never told to retry after 0 s.
  const std::uint64_t retry = whole <= 0 ? 1 : static_cast<std::uint64_t>(whole);
  std::string message = fmt::format(
      "Zorvane refused this request: '{}' has been dispatched more than {} times in the last {}s \u2014 that looks "
      "like a runaway retry loop (a stuck client, not normal use), not real traffic. Refusing further calls to this "
      "model for about {}s to protect {}. If your client is legitimately this active, raise the dispatch rate limit "
      "for this model in Settings; otherwise, check your client for a stuck retry/reconnect loop and restart it.",
      name, limit, BurstLimiter::kWindow.count(), retry, "your machine's CPU/GPU/battery");
  ctx.log->append({.category = log::LogCategory::DispatchRateLimit,
                   .status = "warn",
                   .summary = message,
                   .backend = engine::engine_log_name(engine),
                   .real_model = name});
  return engine::RateLimited{protocol::ApiErrorKind::DispatchRateLimitedError, 429, retry, std::move(message)};
}

}  // namespace zv::admission
