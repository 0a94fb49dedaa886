#include "async/stoppable_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/support.hpp"

namespace zv::async {
namespace {

using namespace testing;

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
            (void)task.take();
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
        value = returning.take();
        auto failing = []() -> asio::awaitable<int> {
          throw std::runtime_error("failed");
          co_return 0;
        };
        StoppableTask<int> throwing(co_await asio::this_coro::executor, failing());
        co_await throwing.done().wait();
        try {
          (void)throwing.take();
        } catch (const std::runtime_error&) {
          threw = true;
        }
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(threw);
}

}  // namespace
}  // namespace zv::async
