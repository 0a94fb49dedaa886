/*
 * Runs a task on its own strand and turns a drop request into a terminal cancellation posted
 * there; releasing the completion handler fires `done`, which `drop_and_wait` watches.
 */
#include "async/droppable_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>

namespace zv::async::detail {

namespace asio = boost::asio;

std::shared_ptr<DroppableTask> spawn_droppable(asio::any_io_executor executor, asio::awaitable<void> task,
                                               std::function<void()> on_end) {
  auto shared = std::make_shared<DroppableTask>(std::move(executor));
  // The captured `shared` keeps the strand and the signal behind the bound slot alive until the
  // task ends, even when the caller lets go.
  auto handler = asio::bind_executor(
      shared->strand, [shared, on_end = std::move(on_end), fire = FireWhenReleased(shared->done)](std::exception_ptr) {
        shared->ended = true;
        if (on_end) on_end();
      });
  asio::co_spawn(shared->strand, std::move(task),
                 asio::bind_cancellation_slot(shared->stop.slot(), std::move(handler)));
  return shared;
}

void drop(const std::shared_ptr<DroppableTask>& task) {
  asio::post(task->strand, [task] {
    // The handler may have run while this was queued; `dropped` then stays false and
    // `drop_and_wait` reports a normal end.
    if (task->ended) return;
    task->dropped = true;
    task->stop.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<bool> drop_and_wait(std::shared_ptr<DroppableTask> task) {
  drop(task);
  // Checked again after a throw, since only `done` ends the loop.
  while (!task->done.fired()) {
    try {
      co_await task->done.wait();
    } catch (const boost::system::system_error&) {
      // a cancellation of the caller: the wait goes on
    }
  }
  co_return task->dropped;
}

}  // namespace zv::async::detail
