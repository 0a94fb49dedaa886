#include "async/stoppable_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "async/support.hpp"

namespace zv::async {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// One handle owns the task: it moves and is never copied, so what the task returned is taken once.
static_assert(!std::is_copy_constructible_v<StoppableTask<int>> && !std::is_copy_assignable_v<StoppableTask<int>>);
static_assert(std::is_nothrow_move_constructible_v<StoppableTask<int>> &&
              std::is_nothrow_move_assignable_v<StoppableTask<int>>);

// Waits until `release` fires, counting in `stopped` a wait that a stop ended instead.
asio::awaitable<int> waits_for(CancellationSignal release, std::atomic<int>& stopped) {
  try {
    co_await release.wait();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) ++stopped;
    throw;
  }
  co_return 1;
}

// A wait whose completion handler is dropped unrun, as an executor that stops drops the handlers it holds.
asio::awaitable<int> abandoned_midway() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>([](auto handler) { (void)handler; },
                                                                       asio::use_awaitable);
  co_return 0;
}

// True when `done` fires within a bound that only a task left running reaches.
asio::awaitable<bool> fires_within_bound(CancellationSignal done) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer bound(co_await asio::this_coro::executor, 30s);
  auto either = done.wait() || bound.async_wait(asio::use_awaitable);
  co_return (co_await std::move(either)).index() == 0;
}

// A task that never ends on its own and is never idle: it yields to the executor, on whichever of its threads
// picks it up next, until its waits are cancelled.
asio::awaitable<int> busy_until_stopped(std::atomic<int>& ended) {
  struct Ended {
    std::atomic<int>& count;
    ~Ended() { ++count; }
  } end{ended};
  for (;;) co_await yield_once();
}

// Each task is stopped by the coroutine that started it, from whichever thread that one runs on, while the task
// runs on another: the stop reaches the task only on the task's own strand (ThreadSanitizer's run tells), and
// every stopped task ends, telling that it was cancelled.
TEST(StoppableTaskTest, TasksStoppedFromAnotherThreadOfTheExecutorEndCancelled) {
  constexpr int kTasks = 16;
  asio::io_context ctx(4);
  std::atomic<int> ended{0};
  std::atomic<int> told_cancelled{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          StoppableTask<int> task(co_await asio::this_coro::executor, busy_until_stopped(ended));
          for (int yields = 0; yields < 20; ++yields) co_await yield_once();
          task.stop();
          co_await task.done().wait();
          try {
            (void)std::move(task).take();
          } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) ++told_cancelled;
          }
        },
        asio::detached);
  }
  run_on_threads(ctx, 4);
  EXPECT_EQ(ended.load(), kTasks);
  EXPECT_EQ(told_cancelled.load(), kTasks);
}

TEST(StoppableTaskTest, GivesWhatTheTaskReturnedOrThrewAndAStopAfterTheEndChangesNothing) {
  asio::io_context ctx(1);
  std::optional<int> value;
  bool threw = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto seven = []() -> asio::awaitable<int> { co_return 7; };
        StoppableTask<int> returning(co_await asio::this_coro::executor, seven());
        co_await returning.done().wait();
        returning.stop();
        co_await yield_once();
        value = std::move(returning).take();
        auto failing = []() -> asio::awaitable<int> {
          throw std::runtime_error("failed");
          co_return 0;
        };
        StoppableTask<int> throwing(co_await asio::this_coro::executor, failing());
        co_await throwing.done().wait();
        try {
          (void)std::move(throwing).take();
        } catch (const std::runtime_error&) {
          threw = true;
        }
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(threw);
}

// The handle is the task's one owner: destroyed, or assigned another task, while its task runs, it stops that task,
// so that nothing is left running that no one can stop; the task it moved to another handle runs on for that one.
TEST(StoppableTaskTest, ARunningTaskIsStoppedWithTheHandleThatOwnsItAndMovesWithIt) {
  asio::io_context ctx(1);
  CancellationSignal never;  // fired at the end only, to let a task that was not stopped end
  CancellationSignal release;
  std::atomic<int> stopped{0};
  bool destroyed_stops = false;
  bool assigned_over_stops = false;
  std::optional<int> moved_returns;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        CancellationSignal destroyed_done;
        {
          StoppableTask<int> destroyed(executor, waits_for(never, stopped));
          destroyed_done = destroyed.done();
          co_await yield_once();
        }
        destroyed_stops = co_await fires_within_bound(destroyed_done);

        StoppableTask<int> owner(executor, waits_for(never, stopped));
        const CancellationSignal assigned_over_done = owner.done();
        auto moved = std::make_optional<StoppableTask<int>>(executor, waits_for(release, stopped));
        co_await yield_once();
        owner = std::move(*moved);
        assigned_over_stops = co_await fires_within_bound(assigned_over_done);
        moved.reset();  // the handle moved from owns nothing any more
        co_await yield_once();
        release.fire();
        if (co_await fires_within_bound(owner.done())) moved_returns = std::move(owner).take();
        never.fire();
      },
      asio::detached);
  ctx.run();
  EXPECT_TRUE(destroyed_stops);
  EXPECT_TRUE(assigned_over_stops);
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(moved_returns, 1);
}

TEST(StoppableTaskTest, TellsHowItsTaskEnded) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<int>(CancellationSignal, std::atomic<int>&)> task;
    bool stopped;
    TaskEnd end;
  };
  const std::vector<Case> cases = {
      {"returned", [](CancellationSignal, std::atomic<int>&) -> asio::awaitable<int> { co_return 7; }, false,
       TaskEnd::returned},
      {"threw",
       [](CancellationSignal, std::atomic<int>&) -> asio::awaitable<int> {
         throw std::runtime_error("failed");
         co_return 0;
       },
       false, TaskEnd::threw},
      {"stopped", waits_for, true, TaskEnd::stopped},
      {"abandoned", [](CancellationSignal, std::atomic<int>&) { return abandoned_midway(); }, false,
       TaskEnd::abandoned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx(1);
    CancellationSignal never;
    std::atomic<int> stops{0};
    std::optional<TaskEnd> end;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          StoppableTask<int> task(co_await asio::this_coro::executor, c.task(never, stops));
          co_await yield_once();
          if (c.stopped) task.stop();
          if (co_await fires_within_bound(task.done())) end = task.end();
          never.fire();
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(end, c.end);
  }
}

}  // namespace
}  // namespace zv::async
