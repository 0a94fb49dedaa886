/*
 * Turns clock readings into unsigned milliseconds and remaining time, and supplies both the
 * machine's clock and one moved by hand. The manual clock guards its two times and its listener
 * map with a single mutex. Adding or removing a listener wakes wait_for_listeners(), while
 * advance() calls the listeners on its own thread.
 */
#include "util/clock.hpp"

#include <algorithm>
#include <vector>

namespace zv {

std::uint64_t unix_ms(std::chrono::system_clock::time_point time) {
  // floor rounds toward the past, so half a millisecond before the epoch gives -1, which becomes 0
  // below; casting it directly would wrap to a huge unsigned number.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t Clock::now_unix_ms() const { return unix_ms(now_wall()); }

std::chrono::nanoseconds time_left(const Clock& clock, std::chrono::steady_clock::time_point deadline) {
  return std::max<std::chrono::nanoseconds>(deadline - clock.now_monotonic(), std::chrono::nanoseconds{0});
}

std::chrono::system_clock::time_point SystemClock::now_wall() const { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point SystemClock::now_monotonic() const { return std::chrono::steady_clock::now(); }

std::shared_ptr<const Clock> system_clock() {
  // Initialised once even when several threads arrive together, so every caller shares one
  // instance.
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
  std::vector<Listener> listeners;
  std::chrono::steady_clock::time_point now;
  {
    std::lock_guard lock(mutex_);
    // The wall clock's tick may be coarser than a nanosecond; the cast drops what does not fit.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    monotonic_ += step;
    now = monotonic_;
    listeners.reserve(listeners_.size());
    // Copied so that a listener can call back into the clock without deadlock or a broken
    // iteration. One removed after this copy is still called in this round, and one added later
    // waits for the next advance.
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) listener(now);
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void ManualClock::set_unix_ms(std::int64_t ms) {
  set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

std::uint64_t ManualClock::listen(Listener listener) const {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_listener_id_++;
  listeners_.emplace(id, std::move(listener));
  listeners_changed_.notify_all();
  return id;
}

void ManualClock::unlisten(std::uint64_t id) const {
  // Locals are destroyed in reverse order, so this must stay declared before the lock: whatever
  // the listener captured may then use the clock as it is destroyed.
  Listener removed;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return;
  removed = std::move(it->second);
  listeners_.erase(it);
  listeners_changed_.notify_all();
}

std::size_t ManualClock::listener_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

bool ManualClock::wait_for_listeners(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so listeners already registered count.
  return listeners_changed_.wait_for(lock, timeout, [&] { return listeners_.size() >= count; });
}

}  // namespace zv
