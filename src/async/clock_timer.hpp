#pragma once
// ClockTimer: waits until a Clock's monotonic time reaches an instant, the way asio::steady_timer waits on the
// machine's clock. On a ManualClock a wait ends when advance() moves the time to or past the instant, so tests
// decide when deadlines pass (and the clock counts one listener for each timer with waits in progress). On any
// other clock, the system clock first of all, it is a steady_timer.
//
// As with steady_timer: expires_at() and cancel() end the waits in progress as cancelled, destroying the timer
// does too, and one timer is used from one strand at a time. ManualClock::advance() may run on any thread; the
// waits it ends continue on their own executors.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "util/clock.hpp"

namespace zv::async {

namespace detail {
struct ClockTimerState;
}

class ClockTimer {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  ClockTimer(const boost::asio::any_io_executor& executor, std::shared_ptr<const Clock> clock);
  ~ClockTimer();
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // Sets the instant the waits end at; returns how many waits in progress were cancelled.
  std::size_t expires_at(time_point at);
  time_point expiry() const;
  // Ends the waits in progress as cancelled; returns how many there were.
  std::size_t cancel();

  // True once the clock's monotonic time has reached the expiry (at once when it already has); false when the
  // wait was cancelled: by cancel(), expires_at(), the timer's destruction or asio's per-operation cancellation.
  boost::asio::awaitable<bool> wait();
  // The same wait with a plain completion handler, called on the timer's executor.
  void async_wait(std::function<void(bool expired)> handler);

 private:
  std::shared_ptr<detail::ClockTimerState> state_;
};

}  // namespace zv::async
