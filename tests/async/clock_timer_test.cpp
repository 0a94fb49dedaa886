/*
 * Drives a timer on a hand-moved clock, and once on the system clock, to pin down when a wait ends
 * and with which result: true when its instant is reached, false when it is cancelled, re-armed or
 * its timer destroyed. A wait runs in a detached coroutine that stores its result in an optional,
 * so an empty optional means it is still pending. Moving the clock or cancelling does not by
 * itself show a result; the context has to run afterwards for the coroutine to resume. The clock's
 * listener count shows whether a timer still depends on it.
 */
#include "async/clock_timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "async/support.hpp"

namespace zv::async {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// One wait on the timer; `result` holds how it ended once it has.
void spawn_wait(asio::io_context& ctx, ClockTimer& timer, std::optional<bool>& result) {
  // The captures refer to the caller's objects, so `result` must outlive the wait. The timer may
  // go first, which ends the wait with false.
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { result = co_await timer.wait(); }, asio::detached);
}

// Runs what is ready without blocking, so that afterwards each coroutine has got as far as it can
// without a new event. The restart comes first because a stopped io_context runs nothing until it
// is restarted.
void run_ready(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

TEST(ClockTimerTest, OnAManualClockAWaitEndsOnlyWhenTimeReachesItsInstant) {
  asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  ClockTimer timer(ctx.get_executor(), clock);
  timer.expires_at(clock->now_monotonic() + 1s);
  std::optional<bool> fired;
  spawn_wait(ctx, timer, fired);
  run_ready(ctx);
  EXPECT_EQ(fired, std::nullopt);
  EXPECT_EQ(clock->listener_count(), 1u) << "a waiting timer listens to the clock";

  clock->advance(999ms);
  run_ready(ctx);
  EXPECT_EQ(fired, std::nullopt) << "never before its instant";
  // 999 ms + 1 ms is exactly the 1 s the timer was set to: reaching the instant is enough, the
  // clock need not pass it.
  clock->advance(1ms);
  run_ready(ctx);
  EXPECT_EQ(fired, true);
  EXPECT_EQ(clock->listener_count(), 0u) << "nothing waits any more";

  // An instant already reached ends the next wait at once, and only that wait.
  std::optional<bool> again;
  spawn_wait(ctx, timer, again);
  run_ready(ctx);
  EXPECT_EQ(again, true);
  EXPECT_EQ(clock->listener_count(), 0u);
}

TEST(ClockTimerTest, CancelAndRearmEndWaitsAsCancelledLikeASteadyTimer) {
  asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  ClockTimer timer(ctx.get_executor(), clock);
  const auto start = clock->now_monotonic();
  timer.expires_at(start + 1s);
  std::optional<bool> first;
  std::optional<bool> second;
  spawn_wait(ctx, timer, first);
  spawn_wait(ctx, timer, second);
  run_ready(ctx);
  // The return value counts the waits ended by the call: two here, and zero below once none is
  // pending.
  EXPECT_EQ(timer.cancel(), 2u);
  run_ready(ctx);
  EXPECT_EQ(first, false);
  EXPECT_EQ(second, false);
  EXPECT_EQ(timer.cancel(), 0u);

  // Cancelling kept the expiry at start + 1s and the clock has not moved, so this wait is pending
  // again without re-arming.
  std::optional<bool> moved;
  spawn_wait(ctx, timer, moved);
  run_ready(ctx);
  EXPECT_EQ(timer.expires_at(start + 3s), 1u) << "re-arming cancels the wait in progress";
  run_ready(ctx);
  EXPECT_EQ(moved, false);
  EXPECT_EQ(timer.expiry(), start + 3s);

  std::optional<bool> rearmed;
  spawn_wait(ctx, timer, rearmed);
  clock->advance(2s);  // past the old instant only
  run_ready(ctx);
  EXPECT_EQ(rearmed, std::nullopt);
  // 2 s + 1 s brings the clock to the new expiry, start + 3s.
  clock->advance(1s);
  run_ready(ctx);
  EXPECT_EQ(rearmed, true);
}

TEST(ClockTimerTest, AsioCancellationAndDestructionEndAWait) {
  asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  std::optional<bool> cancelled;
  std::optional<bool> orphaned;
  asio::cancellation_signal asio_cancel;
  {
    // The inner scope destroys the timer while the second wait is still pending on it.
    ClockTimer timer(ctx.get_executor(), clock);
    timer.expires_at(clock->now_monotonic() + 1s);
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { cancelled = co_await timer.wait(); },
        asio::bind_cancellation_slot(asio_cancel.slot(), asio::detached));
    spawn_wait(ctx, timer, orphaned);
    run_ready(ctx);
    // Reaches only the coroutine bound to this slot. Its wait() returns false instead of throwing,
    // and the other wait stays pending, which keeps the listener registered.
    asio_cancel.emit(asio::cancellation_type::terminal);
    run_ready(ctx);
    EXPECT_EQ(cancelled, false);
    EXPECT_EQ(orphaned, std::nullopt);
    EXPECT_EQ(clock->listener_count(), 1u);
  }
  run_ready(ctx);
  EXPECT_EQ(orphaned, false);
  EXPECT_EQ(clock->listener_count(), 0u);
  clock->advance(2s);  // the timer is gone: nothing is called
}

// Waits started on several threads while another thread keeps advancing: every wait ends exactly once, never
// before its instant, however its start and the advances interleave.
TEST(ClockTimerTest, AdvancesFromAnotherThreadWakeEveryWaitOnce) {
  asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->now_monotonic();
  constexpr int kTimers = 40;
  // Held by pointer so that a timer stays at its address when the vector grows; the coroutines
  // keep raw pointers to them.
  std::vector<std::unique_ptr<ClockTimer>> timers;
  std::atomic<int> ended{0};
  std::atomic<int> early{0};
  for (int i = 0; i < kTimers; ++i) {
    // Three threads run the context, so a strand per timer keeps that timer's coroutine and
    // handlers from running at the same time.
    auto strand = asio::make_strand(ctx);
    timers.push_back(std::make_unique<ClockTimer>(strand, clock));
    // Instants run from start to start + 9ms, four timers on each; timer 23 gets start + 3ms. The
    // ten 1 ms steps below go past the last one, so no wait is left pending.
    const auto at = start + std::chrono::milliseconds(i % 10);
    timers.back()->expires_at(at);
    asio::co_spawn(
        strand,
        [&, timer = timers.back().get(), at]() -> asio::awaitable<void> {
          const bool fired = co_await timer->wait();
          if (!fired || clock->now_monotonic() < at) ++early;
          ++ended;
        },
        asio::detached);
  }
  std::thread advancing([&] {
    for (int step = 0; step < 10; ++step) clock->advance(1ms);
  });
  run_on_threads(ctx, 3);  // returns once every wait has ended
  advancing.join();
  EXPECT_EQ(ended.load(), kTimers);
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(clock->listener_count(), 0u);
}

TEST(ClockTimerTest, OnTheSystemClockItIsASteadyTimer) {
  asio::io_context ctx;
  ClockTimer timer(ctx.get_executor(), system_clock());
  timer.expires_at(system_clock()->now_monotonic());
  std::optional<bool> due;
  spawn_wait(ctx, timer, due);
  ctx.run();
  EXPECT_EQ(due, true);

  timer.expires_at(std::chrono::steady_clock::time_point::max());
  std::optional<bool> never;
  spawn_wait(ctx, timer, never);
  // The wait must have begun before cancel(), or there would be nothing to count. The cancel is
  // also what lets the run() below return, since this expiry never comes.
  run_ready(ctx);
  EXPECT_EQ(timer.cancel(), 1u);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(never, false);
}

}  // namespace
}  // namespace zv::async
