#pragma once
// The clocks every component reads, behind one interface so tests can drive time.
//   wall clock: Unix milliseconds (0 when the clock reads earlier than 1970)
//   monotonic clock: std::chrono::steady_clock time points, for windows and timeouts
// All implementations are safe to call from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zv {

class Clock {
 public:
  virtual ~Clock() = default;

  virtual std::chrono::system_clock::time_point now_wall() const = 0;
  virtual std::chrono::steady_clock::time_point now_monotonic() const = 0;

  // Whole milliseconds since the Unix epoch, rounded down; 0 when the wall clock reads before 1970.
  std::uint64_t now_unix_ms() const;
};

// Whole milliseconds since the Unix epoch of a wall-clock time, rounded down; 0 before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point time);

// What is left until `deadline` on the clock's monotonic time; nothing (0) once it has passed.
std::chrono::nanoseconds time_left(const Clock& clock, std::chrono::steady_clock::time_point deadline);

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_wall() const override;
  std::chrono::steady_clock::time_point now_monotonic() const override;
};

// The process-wide system clock, the default of every component that takes a clock.
std::shared_ptr<const Clock> system_clock();

// A clock that only moves when told to, for tests. It starts at the given wall time (default
// 2024-01-01T00:00:00Z) and at an arbitrary monotonic point.
//
// Code that waits for its monotonic time to reach an instant (async::ClockTimer) listens to it: advance()
// calls every listener with the new monotonic time, on the advancing thread, outside the clock's lock (a
// listener may remove itself or others). Listening does not move the clock, so it works on a const clock.
class ManualClock final : public Clock {
 public:
  using Listener = std::function<void(std::chrono::steady_clock::time_point)>;

  ManualClock();
  explicit ManualClock(std::chrono::system_clock::time_point wall);

  std::chrono::system_clock::time_point now_wall() const override;
  std::chrono::steady_clock::time_point now_monotonic() const override;

  // Moves both clocks forward, then tells the listeners.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall clock alone (it may be set before 1970); the monotonic clock is untouched.
  void set_wall(std::chrono::system_clock::time_point wall);
  void set_unix_ms(std::int64_t ms);

  // Returns the id that removes the listener again. A listener that is running while it is removed may
  // still finish on its thread.
  std::uint64_t listen(Listener listener) const;
  void unlisten(std::uint64_t id) const;
  std::size_t listener_count() const;
  // Blocks until at least `count` listeners are registered, the sign for a test that something now waits
  // for time to pass; false when `timeout` of real time went by first.
  bool wait_for_listeners(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable listeners_changed_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point monotonic_;
  mutable std::map<std::uint64_t, Listener> listeners_;
  mutable std::uint64_t next_listener_id_ = 1;
};

}  // namespace zv
