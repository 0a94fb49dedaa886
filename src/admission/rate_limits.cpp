/*
 * Counts dispatches and tokens per alias in fixed windows and turns a full window into a logged
 * 429 refusal. check_dispatch_limits tries the burst window, then the sustained dispatch count,
 * then the token volume, and stops at the first refusal. The checks charge the dispatch windows
 * themselves, but only read the token volume, which grows through record. Each limiter holds its
 * own mutex while it looks at or changes its windows.
 */
#include "admission/rate_limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"

namespace zv::admission {

using std::chrono::nanoseconds;

namespace {
nanoseconds left_of(nanoseconds window, nanoseconds elapsed) { return std::max(window - elapsed, nanoseconds(0)); }
constexpr std::string_view kProtects = "your machine's CPU/GPU/battery";
}  // namespace

PerAliasRateLimiter::PerAliasRateLimiter(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

// Tests and counts under one lock, so two threads cannot both take the last place. With a limit of
// 3 and a 10s window, calls at 0s, 1s and 2s are admitted, one at 4s is told 6s are left, and one
// at 10s opens a new window. A refused call is not counted and does not lengthen the window.
std::optional<nanoseconds> PerAliasRateLimiter::try_admit(const std::string& key, std::uint32_t limit,
                                                          nanoseconds window) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  Window& w = windows_.try_emplace(key, Window{now, 0}).first->second;
  const nanoseconds elapsed = now - w.start;
  if (elapsed >= window) w = Window{now, 0};
  if (w.count < limit) {
    ++w.count;
    return std::nullopt;
  }
  return left_of(window, elapsed);
}

std::optional<nanoseconds> PerAliasRateLimiter::peek(const std::string& key, std::uint32_t limit,
                                                     nanoseconds window) const {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  // An unseen key stands for a count of 0, which only a limit of 0 refuses; the whole window is
  // then reported as left.
  if (it == windows_.end()) return limit == 0 ? std::optional(window) : std::nullopt;
  const nanoseconds elapsed = now - it->second.start;
  if (elapsed >= window || it->second.count < limit) return std::nullopt;
  return left_of(window, elapsed);
}

void PerAliasRateLimiter::refund(const std::string& key, nanoseconds window) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  // Nothing is taken back for an unknown key, an expired window or a count of 0. The last test
  // keeps the unsigned count from wrapping to its maximum, which would refuse the key until the
  // window ends.
  if (it == windows_.end() || now - it->second.start >= window || it->second.count == 0) return;
  --it->second.count;
}

WindowedVolumeLedger::WindowedVolumeLedger(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::optional<nanoseconds> WindowedVolumeLedger::peek(const std::string& key, std::uint64_t limit,
                                                      nanoseconds window) const {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  if (it == windows_.end()) return std::nullopt;
  const nanoseconds elapsed = now - it->second.start;
  // Only volume already recorded counts, so the call that crosses the limit still passes: with a
  // limit of 1000, a recorded 900 is let through, and once 300 more are recorded the next look
  // refuses.
  if (elapsed >= window || it->second.volume < limit) return std::nullopt;
  return left_of(window, elapsed);
}

void WindowedVolumeLedger::record(const std::string& key, std::uint64_t tokens, nanoseconds window) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  Window& w = windows_.try_emplace(key, Window{0, now}).first->second;
  if (now - w.start >= window) w = Window{0, now};
  // Adds no more than still fits, since a wrapped sum would look like a small volume and lift the
  // limit.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - w.volume;
  w.volume += std::min(tokens, room);
}

std::uint64_t retry_after_secs(nanoseconds left) {
  // The cast drops the fraction: 6.9s gives 6, while 0.4s gives 0 and is raised to 1, so that a
  // client is not told to come back at once.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  return whole <= 0 ? 1 : static_cast<std::uint64_t>(whole);
}

namespace {
engine::RateLimited refusal(log::LogStore& log, log::LogCategory category, protocol::ApiErrorKind kind,
                            std::string message, std::string_view alias, std::uint64_t retry,
                            context::EngineId engine) {
  // The log entry takes its text from `message`, so the append has to come before the move into
  // the result.
  log.append({.category = category,
              .status = "warn",
              .summary = message,
              .backend = context::engine_log_name(engine),
              .real_model = alias});
  return engine::RateLimited{kind, 429, retry, std::move(message)};
}

// `what` is both the noun of the text and the switch for its verb: "times" reads "been dispatched
// more than 500 times", "tokens" reads "used more than 500 tokens".
std::string sustained_message(std::string_view alias, std::string_view what, std::uint64_t limit, std::uint64_t retry) {
  return fmt::format(
      "Zorvane refused this request: '{}' has {} more than {} {} in the last {}s \u2014 that looks like a stuck "
      "retry loop that's been running for a while, not a single burst. Refusing further calls to this model for "
      "about {}s to protect {}. If your client is legitimately this active, raise the sustained dispatch rate limit "
      "for this model in Settings; otherwise, check your client for a stuck retry/reconnect loop and restart it.",
      alias, what == "times" ? "been dispatched" : "used", limit, what, kSustainedWindow.count(), retry, kProtects);
}
}  // namespace

// Touches no limiter: the caller supplies the time left, so the same refusal serves after a
// counted try or a mere peek.
engine::RateLimited burst_limit_refusal(log::LogStore& log, std::string_view alias, std::uint32_t limit,
                                        nanoseconds left, context::EngineId engine) {
  const std::uint64_t retry = retry_after_secs(left);
  std::string message = fmt::format(
      "Zorvane refused this request: '{}' has been dispatched more than {} times in the last {}s \u2014 that looks "
      "like a runaway retry loop (a stuck client, not normal use), not real traffic. Refusing further calls to this "
      "model for about {}s to protect {}. If your client is legitimately this active, raise the dispatch rate limit "
      "for this model in Settings; otherwise, check your client for a stuck retry/reconnect loop and restart it.",
      alias, limit, kBurstWindow.count(), retry, kProtects);
  return refusal(log, log::LogCategory::DispatchRateLimit, protocol::ApiErrorKind::DispatchRateLimitedError,
                 std::move(message), alias, retry, engine);
}

std::optional<engine::RateLimited> check_dispatch_rate_limit(log::LogStore& log, PerAliasRateLimiter& burst,
                                                             std::string_view alias, std::uint32_t limit,
                                                             context::EngineId engine) {
  auto left = burst.try_admit(std::string(alias), limit, kBurstWindow);
  if (!left) return std::nullopt;
  return burst_limit_refusal(log, alias, limit, *left, engine);
}

std::optional<engine::RateLimited> check_sustained_dispatch_limit(log::LogStore& log, EngineLimits& limits,
                                                                  std::string_view alias, std::uint32_t count_limit,
                                                                  std::uint64_t token_limit, context::EngineId engine) {
  const std::string key(alias);
  std::string message;
  std::uint64_t retry = 0;
  // Volume is looked at only once the count has admitted the call, so a refusal names one cause.
  // The two windows start separately, one at the key's first dispatch and the other at its first
  // recorded tokens, so their retry times can differ.
  if (auto left = limits.sustained.try_admit(key, count_limit, kSustainedWindow)) {
    retry = retry_after_secs(*left);
    message = sustained_message(alias, "times", count_limit, retry);
  } else if (auto volume_left = limits.volume.peek(key, token_limit, kSustainedWindow)) {
    retry = retry_after_secs(*volume_left);
    message = sustained_message(alias, "tokens", token_limit, retry);
  } else {
    return std::nullopt;
  }
  return refusal(log, log::LogCategory::SustainedDispatchLimit, protocol::ApiErrorKind::SustainedDispatchLimitedError,
                 std::move(message), alias, retry, engine);
}

std::optional<engine::RateLimited> check_dispatch_limits(log::LogStore& log, EngineLimits& limits,
                                                         std::string_view alias,
                                                         const settings::GuardSettings& settings,
                                                         context::EngineId engine) {
  const bool mlx = engine == context::EngineId::Mlx;
  // A burst refusal returns before the sustained window is touched, so calls turned away here do
  // not use up the 600s count.
  if (auto refused = check_dispatch_rate_limit(
          log, limits.burst, alias, mlx ? settings.mlx_dispatch_rate_limit : settings.llama_dispatch_rate_limit,
          engine)) {
    return refused;
  }
  return check_sustained_dispatch_limit(
      log, limits, alias, mlx ? settings.mlx_sustained_dispatch_limit : settings.llama_sustained_dispatch_limit,
      mlx ? settings.mlx_sustained_token_limit : settings.llama_sustained_token_limit, engine);
}

std::optional<engine::RateLimited> recheck_dispatch_rate_limit_after_reroute(log::LogStore& log, EngineLimits& llama,
                                                                             EngineLimits& mlx,
                                                                             std::string_view asked_alias,
                                                                             std::string_view dispatched_alias,
                                                                             const settings::GuardSettings& settings) {
  // An unchanged alias is skipped, so that the same dispatch is not counted twice.
  if (dispatched_alias == asked_alias) return std::nullopt;
  // The MLX catalog is asked first, so an alias found in both is charged to MLX; one found in
  // neither passes uncounted.
  if (models::mlx_catalog::find_spec_by_claude_alias(dispatched_alias) != nullptr) {
    return check_dispatch_limits(log, mlx, dispatched_alias, settings, context::EngineId::Mlx);
  }
  if (models::llama_catalog::find_spec_by_claude_alias(dispatched_alias) != nullptr) {
    return check_dispatch_limits(log, llama, dispatched_alias, settings, context::EngineId::LlamaCpp);
  }
  return std::nullopt;
}

}  // namespace zv::admission
