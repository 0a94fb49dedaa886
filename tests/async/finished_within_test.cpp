#include "async/finished_within.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <optional>

#include "async/async_mutex.hpp"
#include "async/cancellation.hpp"
#include "async/support.hpp"
#include "support/wait_until.hpp"

namespace zv::async {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Outcome {
  std::optional<bool> finished;
  bool task_ended = false;
  bool task_ended_first = false;  // before the wait did
  CancellationSignal wait_ended;
};

// Waits for `task` at most 5 s on a manual clock, on a context run by this thread alone (for at most 5 s of real
// time). Spawned from a coroutine that already runs on the context, the task starts at once, inside the spawn.
Outcome wait_at_most_five_seconds(const std::shared_ptr<ManualClock>& clock,
                                  std::function<asio::awaitable<void>(Outcome&)> task) {
  asio::io_context ctx;
  Outcome outcome;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        outcome.finished = co_await finished_within(ctx.get_executor(), task(outcome), clock, 5s);
        outcome.task_ended_first = outcome.task_ended;
        outcome.wait_ended.fire();
      },
      asio::detached);
  ctx.run_for(5s);
  return outcome;
}

TEST(FinishedWithinTest, ATaskThatEndsInTimeIsReportedFinished) {
  auto clock = std::make_shared<ManualClock>();
  const auto outcome = wait_at_most_five_seconds(clock, [clock](Outcome& out) -> asio::awaitable<void> {
    clock->advance(4999ms);
    co_await yield_once();
    out.task_ended = true;
  });
  EXPECT_EQ(outcome.finished, std::optional<bool>(true));
  EXPECT_TRUE(outcome.task_ended_first);
}

// The limit counts from before the task started: the clock it moves past the limit as it starts ends the wait, and
// the task goes on.
TEST(FinishedWithinTest, ATaskThatMovesTheClockPastTheLimitAsItStartsIsAbandoned) {
  auto clock = std::make_shared<ManualClock>();
  const auto outcome = wait_at_most_five_seconds(clock, [clock](Outcome& out) -> asio::awaitable<void> {
    clock->advance(5s);
    co_await out.wait_ended.wait();
    out.task_ended = true;
  });
  EXPECT_EQ(outcome.finished, std::optional<bool>(false));
  EXPECT_FALSE(outcome.task_ended_first);
  EXPECT_TRUE(outcome.task_ended);
}

// A task that waits on past the limit and holds a lock while it does, for the dropping wait.
struct HeldTask {
  AsyncMutex lock;
  CancellationSignal never;
  bool wait_aborted = false;  // its wait ended with operation_aborted

  asio::awaitable<void> run() {
    auto held = co_await lock.lock();
    try {
      co_await never.wait();
    } catch (const boost::system::system_error& e) {
      wait_aborted = e.code() == asio::error::operation_aborted;
      throw;
    }
  }
};

// At the limit the task is dropped: its wait ends as cancelled and what it held is let go before the call returns
// false; and a caller cancelled while it waits drops the task the same way before it gets operation_aborted. The
// context runs on a thread of its own while the test moves the clock.
TEST(FinishedOrDroppedWithinTest, TheTaskHasUnwoundWhenTheLimitPassesOrTheCallerIsCancelled) {
  for (const bool cancel_the_caller : {false, true}) {
    SCOPED_TRACE(cancel_the_caller ? "the caller cancelled" : "the limit passed");
    auto clock = std::make_shared<ManualClock>();
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    HeldTask task;
    asio::cancellation_signal caller;
    std::optional<bool> finished;
    std::exception_ptr caller_error;
    bool lock_free_on_return = false;
    CancellationSignal returned;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto waiting = finished_or_dropped_within(ctx.get_executor(), task.run(), clock, 5s);
          try {
            finished = co_await std::move(waiting);
          } catch (...) {
            caller_error = std::current_exception();
          }
          lock_free_on_return = !task.lock.is_locked();
          returned.fire();
        },
        asio::bind_cancellation_slot(caller.slot(), asio::detached));
    std::thread other([&] { ctx.run(); });
    ASSERT_TRUE(clock->wait_for_listeners(1, std::chrono::seconds(5)));
    ASSERT_TRUE(zv::testing::wait_until([&] { return task.lock.is_locked(); }));
    if (cancel_the_caller) {
      asio::post(ctx, [&] { caller.emit(asio::cancellation_type::terminal); });
    } else {
      clock->advance(5s);
    }
    ASSERT_TRUE(zv::testing::wait_until([&] { return returned.fired(); }));
    work.reset();
    other.join();
    EXPECT_TRUE(task.wait_aborted);
    EXPECT_TRUE(lock_free_on_return);
    if (cancel_the_caller) {
      EXPECT_FALSE(finished.has_value());
      ASSERT_TRUE(caller_error);
      EXPECT_THROW(std::rethrow_exception(caller_error), boost::system::system_error);
    } else {
      EXPECT_EQ(finished, std::optional<bool>(false));
      EXPECT_FALSE(caller_error);
    }
  }
}

}  // namespace
}  // namespace zv::async
