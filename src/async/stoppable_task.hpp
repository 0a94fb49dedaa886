#pragma once
// StoppableTask: a task spawned on a strand of its own, which whoever started it may stop at any moment from any
// thread while waiting for it to end. The task, its completion and the stop all run on that strand, so the stop
// reaches the task only while it is suspended in a wait: an asio cancellation signal emitted on one thread while
// its task runs on another races the task's own use of the signal's slot (on an executor run by several threads,
// the task and the coroutine that started it run on any of them).
//
// The handle is the task's one owner: it moves but is never copied, so what the task returned is taken once. Its
// destruction stops a task that still runs, as `stop` does, and returns at once without waiting for the task to
// unwind: a caller that leaves early (by an exception, or cancelled itself) leaves nothing running that no one can
// stop any more. A task that must outlive the code that began it is handed over to a waiter of its own instead
// (`SharedFlights::Entry::hand_over`). A stopped task is not waited for, so it must own everything it uses; the
// handle must not outlive the executor it was spawned on.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "async/cancellation.hpp"
#include "async/droppable_task.hpp"

namespace zv::async {

// How a task ended.
enum class TaskEnd : std::uint8_t {
  returned,   // with a value
  threw,      // with an exception of its own, no stop having reached it
  stopped,    // a stop reached it before it ended, and it threw (operation_aborted, as a rule)
  abandoned,  // never ended: its executor dropped it unfinished (it stopped running tasks)
};

template <class T>
class StoppableTask {
 public:
  // Spawns `task` on a new strand of `executor`.
  StoppableTask(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task)
      : outcome_(std::make_shared<Outcome>()),
        task_(detail::spawn_droppable(std::move(executor), keep(std::move(task), outcome_))) {}

  StoppableTask(StoppableTask&& other) noexcept = default;
  StoppableTask& operator=(StoppableTask&& other) noexcept {
    if (this != &other) {
      stop_if_running();
      outcome_ = std::move(other.outcome_);
      task_ = std::move(other.task_);
    }
    return *this;
  }
  StoppableTask(const StoppableTask&) = delete;
  StoppableTask& operator=(const StoppableTask&) = delete;
  ~StoppableTask() { stop_if_running(); }

  // Ends the task's waits with terminal cancellation, on its strand, unless it has ended; returns at once.
  void stop() const { detail::drop(task_); }

  // Fires once the task has ended (or its executor stopped and dropped it unfinished).
  const CancellationSignal& done() const { return task_->done; }

  // Once `done` has fired: how the task ended.
  TaskEnd end() const {
    if (outcome_->value) return TaskEnd::returned;
    if (!outcome_->failure) return TaskEnd::abandoned;
    return task_->dropped ? TaskEnd::stopped : TaskEnd::threw;
  }

  // Once `done` has fired, and once only: what the task returned; what it threw is thrown, and operation_aborted
  // for a task its executor dropped.
  T take() && {
    if (outcome_->failure) std::rethrow_exception(outcome_->failure);
    if (!outcome_->value) throw boost::system::system_error(boost::asio::error::operation_aborted);
    return std::move(*outcome_->value);
  }

 private:
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
  };

  static boost::asio::awaitable<void> keep(boost::asio::awaitable<T> task, std::shared_ptr<Outcome> outcome) {
    try {
      // Named before it is stored: g++ 12 mishandles temporaries with destructors inside co_await expressions.
      T value = co_await std::move(task);
      outcome->value.emplace(std::move(value));
    } catch (...) {
      outcome->failure = std::current_exception();
    }
  }

  // A handle moved from owns no task; one whose task has ended has nothing to stop.
  void stop_if_running() const {
    if (task_ && !task_->done.fired()) detail::drop(task_);
  }

  std::shared_ptr<Outcome> outcome_;
  std::shared_ptr<detail::DroppableTask> task_;
};

}  // namespace zv::async
