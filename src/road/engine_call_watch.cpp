/*
 * Funnels every early end of an engine call into `stop`, which records the first reason and emits
 * the cancellation. The time-out is a chain of windows: `start_time_out` arms the first, and each
 * one that ends without a failure arms the next until `end_time_out` or `release`. The recorded
 * reason is not reset, so a watch that has stopped stays stopped. Callbacks hold weak pointers, so
 * the watch must be owned by a shared_ptr.
 */
#include "road/engine_call_watch.hpp"

#include <boost/asio/post.hpp>
#include <stdexcept>

namespace zv::road {

namespace asio = boost::asio;

EngineCallWatch::EngineCallWatch(asio::any_io_executor executor, std::shared_ptr<const Clock> clock)
    : executor_(executor), timer_(executor, std::move(clock)) {
  async::require_one_handler_at_a_time(
      executor_, "EngineCallWatch",
      "the time-out's handler, the forwarded cancellation and the call could run at once");
}

EngineCallWatch::~EngineCallWatch() = default;

void EngineCallWatch::watch_kill_switch(const async::WatchReceiver<bool>& kill_switch) {
  std::weak_ptr<EngineCallWatch> weak = weak_from_this();
  kill_switch_ = kill_switch.on_change([weak, executor = executor_] {
    // Posting moves the stop to the watch's executor, where the reason and the signal are used
    // without a lock. The weak pointer lets a change that arrives late find the watch gone.
    asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->stop(Stop::kill_switch);
    });
  });
}

void EngineCallWatch::start_time_out(admission::StallWindows windows) {
  windows_.emplace(std::move(windows));
  time_out_failure_.reset();
  arm_window();
}

std::optional<std::string> EngineCallWatch::end_time_out() {
  if (windows_) {
    // Cancelling cannot recall a handler that is already queued; the emptied windows are what make
    // it do nothing.
    windows_.reset();
    timer_.cancel();
  }
  // Hands the failure text over once; a second call returns nothing.
  return std::exchange(time_out_failure_, std::nullopt);
}

void EngineCallWatch::arm_window() {
  auto next = windows_->next_window();
  if (auto* failure = std::get_if<std::string>(&next)) {
    // Stored before `stop`, because emitting the signal runs the cancellation handler at once and
    // the text must already be in place.
    time_out_failure_ = std::move(*failure);
    stop(Stop::timed_out);
    return;
  }
  timer_.expires_at(std::get<0>(next));
  std::weak_ptr<EngineCallWatch> weak = weak_from_this();
  timer_.async_wait([weak](bool expired) {
    if (auto self = weak.lock()) self->on_window_end(expired);
  });
}

// A window that ends after the wait did (its handler was already queued) changes nothing: the answer wins.
void EngineCallWatch::on_window_end(bool expired) {
  if (!expired || !windows_ || time_out_failure_) return;
  if (auto failure = windows_->window_ended()) {
    time_out_failure_ = std::move(*failure);
    stop(Stop::timed_out);
    return;
  }
  arm_window();
}

// The time-out and the kill switch stop the call on the watch's executor: the call must run there too.
void EngineCallWatch::require_own_executor(const asio::any_io_executor& executor) const {
  if (executor == executor_) return;
  throw std::logic_error(
      "EngineCallWatch runs a call only on the executor it was made for: on another, its time-out and the call could "
      "run at once");
}

void EngineCallWatch::stop(Stop why) {
  // The first reason wins: if the kill switch stops the call and the client then leaves,
  // `stopped()` still says kill_switch and no second signal is emitted.
  if (stopped_ != Stop::none) return;
  stopped_ = why;
  signal_.emit(asio::cancellation_type::terminal);
}

// Called by `run` once the call has ended, whether by value or by exception, so that neither the
// subscription nor the timer outlasts it.
void EngineCallWatch::release() {
  kill_switch_.reset();
  windows_.reset();
  timer_.cancel();
}

}  // namespace zv::road
