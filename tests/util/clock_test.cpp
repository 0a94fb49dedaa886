#include "util/clock.hpp"

#include <gtest/gtest.h>

namespace zv {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, UnixMillisecondsRoundDownAndClampBeforeEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_ms(system_clock::time_point(1999us)), 1u);
  EXPECT_EQ(unix_ms(system_clock::time_point(0us)), 0u);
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

TEST(ClockTest, SystemClockIsAfter2020AndMonotonic) {
  const auto clock = system_clock();
  EXPECT_GT(clock->now_unix_ms(), 1'577'836'800'000u);
  const auto a = clock->now_monotonic();
  EXPECT_LE(a, clock->now_monotonic());
}

}  // namespace
}  // namespace zv
