#include "util/clock.hpp"

namespace zv {

std::uint64_t unix_ms(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t Clock::now_unix_ms() const { return unix_ms(now_wall()); }

std::chrono::system_clock::time_point SystemClock::now_wall() const { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point SystemClock::now_monotonic() const { return std::chrono::steady_clock::now(); }

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

ManualClock::ManualClock()
    : ManualClock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'704'067'200'000))) {}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall)
    : wall_(wall), monotonic_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))) {}

std::chrono::system_clock::time_point ManualClock::now_wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::now_monotonic() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
  monotonic_ += step;
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void ManualClock::set_unix_ms(std::int64_t ms) {
  set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

}  // namespace zv
