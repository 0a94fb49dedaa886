/*
 * Checks that a coroutine lock keeps its holder alone across suspension points, that a refused or
 * cancelled attempt leaves the lock as it was, and that a wait with a deadline ends either way.
 * Coroutines are spawned detached on an io_context and report through captured locals, read once
 * the context has been driven far enough. Where a single wait is tested, waiting() first confirms
 * that it is queued, and only then is it cancelled, timed out or given the lock.
 */
#include "async/async_mutex.hpp"

#include <gtest/gtest.h>

#include "async/support.hpp"

namespace zv::async {
namespace {

using namespace testing;

TEST(AsyncMutexTest, GuardsACriticalSectionAcrossSuspensionsOnManyThreads) {
  asio::io_context ctx;
  AsyncMutex mutex;
  long counter = 0;  // deliberately not atomic: only the mutex protects it
  bool overlap = false;
  bool inside = false;
  for (int i = 0; i < 500; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          if (inside) overlap = true;
          inside = true;
          // The read and the write-back lie on either side of a suspension, so a lock that let two
          // in would lose an update: both read 7, both store 8, and the total ends below 500.
          const long before = counter;
          co_await yield_once();
          counter = before + 1;
          inside = false;
        },
        asio::detached);
  }
  run_on_threads(ctx, 4);
  EXPECT_EQ(counter, 500);
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutexTest, TryLockAndCancelledLock) {
  asio::io_context ctx;
  AsyncMutex mutex;
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock());

  CancellationSignal give_up;
  std::optional<bool> locked;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { locked = (co_await mutex.lock_or_cancelled(give_up)).has_value(); },
      asio::detached);
  poll_until(ctx, [&] { return mutex.waiting() == 1; });
  give_up.fire();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(locked, false);
  EXPECT_TRUE(mutex.is_locked());  // the cancelled waiter took nothing and released nothing
  // With the cancelled waiter out of the queue there is nobody to hand the lock to, so unlocking
  // leaves the mutex free.
  guard->unlock();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

// A wait for the lock with a deadline ends at the deadline with nothing held, or takes the lock let go before it.
TEST(AsyncMutexTest, ALockWaitEndsAtItsDeadline) {
  for (const bool released_in_time : {false, true}) {
    SCOPED_TRACE(released_in_time ? "let go in time" : "the deadline comes first");
    asio::io_context ctx;
    AsyncMutex mutex;
    auto clock = std::make_shared<ManualClock>();
    auto guard = mutex.try_lock();
    std::optional<bool> locked;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          // The returned guard is a temporary that dies at the end of this statement, so a lock
          // taken in time is already free again when `locked` is read.
          locked = (co_await mutex.lock_until(clock, clock->now_monotonic() + std::chrono::seconds(5))).has_value();
        },
        asio::detached);
    poll_until(ctx, [&] { return mutex.waiting() == 1 && clock->listener_count() == 1; });
    if (released_in_time) {
      guard->unlock();
    } else {
      clock->advance(std::chrono::seconds(5));
    }
    poll_until(ctx, [&] { return locked.has_value(); });
    EXPECT_EQ(*locked, released_in_time);
    EXPECT_EQ(mutex.is_locked(), !released_in_time) << "a guard taken in time is let go with its coroutine";
    EXPECT_EQ(mutex.waiting(), 0u);
  }
}

}  // namespace
}  // namespace zv::async
