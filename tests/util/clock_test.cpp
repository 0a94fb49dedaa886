/*
 * Checks the conversion of wall time to unsigned Unix milliseconds, a clock moved by hand, and the
 * system clock. The manual clock holds two readings: advancing moves both and calls the listeners,
 * while setting the wall time leaves the monotonic reading alone. Listeners are registered by id,
 * and another thread can wait until enough of them are there.
 */
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zv {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, UnixMillisecondsRoundDownAndClampBeforeEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_ms(system_clock::time_point(1999us)), 1u);
  EXPECT_EQ(unix_ms(system_clock::time_point(0us)), 0u);
  // Rounding down gives -1 ms, which as an unsigned value would wrap to a huge number, so it
  // becomes 0.
  EXPECT_EQ(unix_ms(system_clock::time_point(-1us)), 0u);
  EXPECT_EQ(unix_ms(system_clock::time_point(-86400s)), 0u);
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock;
  const auto wall = clock.now_unix_ms();
  const auto mono = clock.now_monotonic();
  EXPECT_EQ(clock.now_unix_ms(), wall);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now_unix_ms(), wall + 1500);
  EXPECT_EQ(clock.now_monotonic() - mono, 1500ms);
  clock.set_unix_ms(-5);
  EXPECT_EQ(clock.now_unix_ms(), 0u);
  EXPECT_EQ(clock.now_monotonic() - mono, 1500ms);
}

TEST(ClockTest, ManualClockTellsItsListenersEveryAdvance) {
  ManualClock clock;
  const auto start = clock.now_monotonic();
  std::vector<std::chrono::nanoseconds> heard;
  std::uint64_t once = 0;
  const auto all = clock.listen([&](auto now) { heard.push_back(now - start); });
  // The callback reads `once` by reference, so it must first run after `listen` has returned the
  // id.
  once = clock.listen([&](auto) {
    heard.push_back(-1ns);
    clock.unlisten(once);  // a listener may remove itself while it is called
  });
  EXPECT_EQ(clock.listener_count(), 2u);
  clock.advance(5ms);
  clock.set_unix_ms(0);  // the wall clock alone: nobody waits on it
  clock.advance(2ms);
  clock.unlisten(all);
  clock.advance(1ms);
  // Listeners run in order of registration: 5ms and -1ns from the first advance, then 5 + 2 = 7ms;
  // the last advance finds none.
  EXPECT_EQ(heard, (std::vector<std::chrono::nanoseconds>{5ms, -1ns, 7ms}));
  EXPECT_EQ(clock.listener_count(), 0u);
}

TEST(ClockTest, WaitingForListenersSeesThemArriveFromAnotherThread) {
  ManualClock clock;
  EXPECT_FALSE(clock.wait_for_listeners(1, 0ms));
  std::thread listening([&] { clock.listen([](auto) {}); });
  // Returns once the listener arrives; 60s is only the limit.
  EXPECT_TRUE(clock.wait_for_listeners(1, 60s));
  listening.join();
}

TEST(ClockTest, SystemClockIsAfter2020AndMonotonic) {
  const auto clock = system_clock();
  EXPECT_GT(clock->now_unix_ms(), 1'577'836'800'000u);
  const auto a = clock->now_monotonic();
  EXPECT_LE(a, clock->now_monotonic());
}

}  // namespace
}  // namespace zv
