/*
 * Checks a counting semaphore for coroutines: permits go to waiters in arrival order, come back
 * when a Permit is destroyed or overwritten, and are not lost when a waiter is cancelled. Most
 * tests take the permits up front, queue coroutines behind them and confirm the queue with
 * waiting() before they release or cancel, so the outcome does not hang on timing. The last one
 * gives up that control and runs thousands of tasks on four threads, checking only what must hold
 * in any interleaving.
 */
#include "async/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>

#include "async/support.hpp"

namespace zv::async {
namespace {

using namespace testing;

TEST(AsyncSemaphoreTest, WaitersAreServedInArrivalOrder) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  std::vector<int> order;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          auto permit = co_await sem.acquire();
          order.push_back(i);
          co_await yield_once();  // others must keep waiting while this one holds the permit
        },
        asio::detached);
  }
  poll_until(ctx, [&] { return sem.waiting() == 8; });
  EXPECT_EQ(sem.in_flight(), 1u);
  EXPECT_EQ(sem.available(), 0u);
  // Starts a chain: each coroutine's permit is returned when its body ends, which wakes the next
  // in the queue.
  held->release();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.in_flight(), 0u);
}

TEST(AsyncSemaphoreTest, TryAcquireDoesNotJumpTheQueueAndPermitsReturnOnDestruction) {
  asio::io_context ctx;
  AsyncSemaphore sem(2);
  auto a = sem.try_acquire();
  std::optional<Permit> b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  bool waiter_done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto permit = co_await sem.acquire();
        waiter_done = true;
      },
      asio::detached);
  poll_until(ctx, [&] { return sem.waiting() == 1; });
  a.reset();  // the freed permit goes to the waiter, not to the pool
  EXPECT_EQ(sem.available(), 0u);
  // The context has not run since the release, so the waiter has not resumed, yet the permit is
  // already its own and cannot be taken here.
  EXPECT_FALSE(sem.try_acquire());
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(waiter_done);
  EXPECT_EQ(sem.available(), 1u);
  {
    Permit moved = std::move(*b);
    EXPECT_FALSE(b->held());
    EXPECT_EQ(sem.in_flight(), 1u);
    // In flight goes from 1 to 2 here. The assignment returns the permit `other` held and takes
    // over the one from `moved`, back to 1; at the end of the block only `other` has one to
    // return, which gives 0.
    Permit other = *sem.try_acquire();
    other = std::move(moved);  // assigning over a held permit returns it
    EXPECT_EQ(sem.in_flight(), 1u);
  }
  EXPECT_EQ(sem.in_flight(), 0u);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphoreTest, CancelledWaiterLeavesTheQueueWithoutDisturbingOthers) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  asio::cancellation_signal asio_cancel;
  CancellationSignal signal;
  std::exception_ptr first_error;
  std::optional<bool> second_got_permit;
  std::vector<int> served;

  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { co_await sem.acquire(); },
      asio::bind_cancellation_slot(asio_cancel.slot(), Catch{&first_error}));
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto permit = co_await sem.acquire_or_cancelled(signal);
        second_got_permit = permit.has_value();
      },
      asio::detached);
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          auto permit = co_await sem.acquire();
          served.push_back(i);
        },
        asio::detached);
  }
  // All four must be queued before anything is cancelled: one to be cancelled through Asio, one
  // through the signal, and two that must not notice.
  poll_until(ctx, [&] { return sem.waiting() == 4; });

  asio_cancel.emit(asio::cancellation_type::terminal);
  signal.fire();
  poll_until(ctx, [&] { return second_got_permit.has_value() && first_error != nullptr; });
  EXPECT_FALSE(*second_got_permit);
  try {
    std::rethrow_exception(first_error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Two of the four waiters are gone, and the permit in flight is still `held`: neither
  // cancellation took or returned one.
  EXPECT_EQ(sem.waiting(), 2u);
  EXPECT_EQ(sem.in_flight(), 1u);

  held.reset();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(served, (std::vector<int>{0, 1}));
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.in_flight(), 0u);
}

TEST(AsyncSemaphoreTest, AlreadyFiredSignalGivesNoPermit) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  CancellationSignal signal;
  // A permit is free, so only the fired signal can explain an empty result.
  signal.fire();
  std::optional<bool> got;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { got = (co_await sem.acquire_or_cancelled(signal)).has_value(); },
      asio::detached);
  ctx.run();
  EXPECT_EQ(got, false);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphoreTest, DestroyingTheSemaphoreWakesWaitersAsCancelled) {
  asio::io_context ctx;
  auto sem = std::make_unique<AsyncSemaphore>(1);
  auto held = sem->try_acquire();
  std::exception_ptr error;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { co_await sem->acquire(); }, Catch{&error});
  poll_until(ctx, [&] { return sem->waiting() == 1; });
  // The coroutine has already evaluated sem->acquire() and is suspended in it, so it does not use
  // the pointer that becomes null here. Its wait ends with an exception.
  sem.reset();
  ctx.restart();
  ctx.run();
  EXPECT_NE(error, nullptr);
  held.reset();  // the permit outlives its semaphore harmlessly
}

// Many coroutines on several threads, some cancelled while waiting: the limit holds, every waiter ends,
// and the counts return to their start.
TEST(AsyncSemaphoreTest, ManyWaitersOnManyThreadsLoseNoWakeUp) {
  constexpr int kTasks = 3000;
  constexpr std::size_t kPermits = 3;
  asio::io_context ctx;
  AsyncSemaphore sem(kPermits);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> served{0};
  std::atomic<int> cancelled{0};
  // One signal for each group of three tasks: task 6 waits with signal 2, task 7 fires signal 2
  // once it has been served, and task 8 uses none.
  std::vector<CancellationSignal> signals(kTasks / 3);

  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          std::optional<Permit> permit;
          if (i % 3 == 0) {
            permit = co_await sem.acquire_or_cancelled(signals[static_cast<std::size_t>(i / 3)]);
          } else {
            permit = co_await sem.acquire();
          }
          if (!permit) {
            ++cancelled;
            co_return;
          }
          const int now = ++inside;
          int seen = max_inside.load();
          // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
          // when this value is stored or another thread has stored one at least as high: with now
          // at 2 and seen reloaded as 3, nothing is written.
          while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
          }
          co_await yield_once();
          if (i % 3 == 1) signals[static_cast<std::size_t>(i / 3)].fire();  // cancels some other waiter
          // Must come before the permit is returned at the end of the body; otherwise the next
          // holder could be counted while this one still is, and the maximum could exceed the
          // limit.
          --inside;
          ++served;
        },
        asio::detached);
  }
  run_on_threads(ctx, 4);
  // How many are cancelled varies, since a signal may fire after its task was served, so only the
  // sum is fixed.
  EXPECT_EQ(served + cancelled, kTasks);
  EXPECT_LE(max_inside.load(), static_cast<int>(kPermits));
  EXPECT_EQ(sem.available(), kPermits);
  EXPECT_EQ(sem.in_flight(), 0u);
  EXPECT_EQ(sem.waiting(), 0u);
}

}  // namespace
}  // namespace zv::async
