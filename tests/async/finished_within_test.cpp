#include "async/finished_within.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "async/cancellation.hpp"
#include "async/support.hpp"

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

}  // namespace
}  // namespace zv::async
