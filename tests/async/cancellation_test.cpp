#include "async/cancellation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "async/support.hpp"

namespace zv::async {
namespace {

using namespace testing;

TEST(CancellationSignalTest, FiresOnceAndRunsEachCallbackOnce) {
  CancellationSignal signal;
  CancellationSignal copy = signal;
  int first = 0;
  int dropped = 0;
  auto keep = signal.on_fire([&] { ++first; });
  auto drop = signal.on_fire([&] { ++dropped; });
  drop.reset();
  EXPECT_FALSE(copy.fired());
  EXPECT_TRUE(copy.fire());
  EXPECT_FALSE(signal.fire());
  EXPECT_TRUE(signal.fired());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = signal.on_fire([&] { ++late; });  // runs at once
  EXPECT_EQ(late, 1);
}

TEST(CancellationSignalTest, WaitEndsWhenFiredFromAnotherThread) {
  asio::io_context ctx;
  CancellationSignal signal;
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          ++started;
          co_await signal.wait();
          ++woken;
        },
        asio::detached);
  }
  poll_until(ctx, [&] { return started.load() == 20; });
  ctx.restart();
  ctx.poll();  // every waiter is now suspended
  EXPECT_EQ(woken.load(), 0);
  std::thread firer([&] { signal.fire(); });
  run_on_threads(ctx, 3);
  firer.join();
  EXPECT_EQ(woken.load(), 20);

  // Waiting on a signal that already fired does not suspend.
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await signal.wait();
        done = true;
      },
      asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(done);
}

TEST(CancellationSignalTest, WaitCanBeCancelledThroughAsio) {
  asio::io_context ctx;
  CancellationSignal signal;
  asio::cancellation_signal asio_cancel;
  std::exception_ptr error;
  bool reached = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        reached = true;
        co_await signal.wait();
      },
      asio::bind_cancellation_slot(asio_cancel.slot(), Catch{&error}));
  poll_until(ctx, [&] { return reached; });
  asio_cancel.emit(asio::cancellation_type::terminal);
  ctx.restart();
  ctx.run();
  ASSERT_NE(error, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(signal.fire());  // the cancelled wait left nothing behind that would run now
}

// The signal fires once the last copy is gone: when a task's handler ran, and when a stopped executor dropped
// the task and its handler unfinished.
TEST(FireWhenReleasedTest, FiresWhenTheLastCopyGoesWhetherTheHandlerRanOrWasDropped) {
  CancellationSignal ran;
  CancellationSignal dropped;
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx, []() -> asio::awaitable<void> { co_return; }, [fire = FireWhenReleased(ran)](std::exception_ptr) {});
    asio::steady_timer never(ctx, asio::steady_timer::time_point::max());
    {
      const FireWhenReleased fire(dropped);
      asio::co_spawn(
          ctx, [&never]() -> asio::awaitable<void> { co_await never.async_wait(asio::use_awaitable); },
          [fire](std::exception_ptr) {});
      EXPECT_FALSE(dropped.fired());  // the handler still holds a copy
    }
    poll_until(ctx, [&] { return ran.fired(); });
    EXPECT_FALSE(dropped.fired());
  }  // the io_context goes with the waiting task and its handler
  EXPECT_TRUE(dropped.fired());
}

}  // namespace
}  // namespace zv::async
