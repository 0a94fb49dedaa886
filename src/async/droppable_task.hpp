#pragma once
// Internal to src/async: a task run on a strand of its own that a waiter can drop, as `finished_or_dropped_within`,
// `SharedFlights` and `StoppableTask` do. Not for use outside the async sources (it pulls in Asio's coroutine
// machinery).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>

#include "async/cancellation.hpp"

namespace zv::async::detail {

inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// The task, its completion and its cancellation all run on one strand: a cancellation reaches the task only while it
// is suspended in a wait, never while it runs on another thread.
struct DroppableTask {
  explicit DroppableTask(boost::asio::any_io_executor executor) : strand(boost::asio::make_strand(executor)) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal stop;  // emitted on the strand only
  CancellationSignal done;                // fires once the task has ended and its handler is gone
  bool ended = false;                     // on the strand
  bool dropped = false;                   // on the strand; read once `done` has fired
};

// Spawns `task` on a strand of `executor`; `on_end` runs on that strand when it ends, before `done` fires.
std::shared_ptr<DroppableTask> spawn_droppable(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                                               std::function<void()> on_end = {});

// Drops the task unless it has ended (terminal cancellation on its strand), without waiting for it to unwind.
void drop(const std::shared_ptr<DroppableTask>& task);

// Drops the task unless it has ended (terminal cancellation on its strand) and waits until it has unwound, also when
// the caller is cancelled meanwhile. True when the task was dropped, false when it had ended first. A caller that may
// have been cancelled awaits it with `throw_if_cancelled` off: a cancelled coroutine that has it on throws at the
// co_await, before this starts.
boost::asio::awaitable<bool> drop_and_wait(std::shared_ptr<DroppableTask> task);

}  // namespace zv::async::detail
