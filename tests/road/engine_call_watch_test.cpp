#include "road/engine_call_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "async/support.hpp"

namespace zv::road {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Stop = EngineCallWatch::Stop;

// A call that waits for `answer_after` of real time (an hour: never, in a test), then answers 7; a call ended early
// reports that it saw the cancellation.
asio::awaitable<int> slow_call(std::chrono::milliseconds answer_after, bool& cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, answer_after);
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(waiting);
  cancelled = ec == asio::error::operation_aborted;
  co_return 7;
}

struct Outcome {
  std::optional<int> value;
  std::optional<std::string> time_out;
  bool threw = false;
  bool call_cancelled = false;
};

class EngineCallWatchTest : public ::testing::Test {
 protected:
  // Starts the watched call on the io_context; `time_out` starts the stall windows first.
  void start(Outcome& run, std::chrono::milliseconds answer_after, bool time_out, asio::cancellation_slot caller = {}) {
    asio::co_spawn(io, watched(run, answer_after, time_out), asio::bind_cancellation_slot(caller, asio::detached));
  }
  asio::awaitable<void> watched(Outcome& run, std::chrono::milliseconds answer_after, bool time_out) {
    if (time_out) watch->start_time_out(admission::StallWindows(clock, 30s, std::nullopt, nullptr, "the call"));
    auto running = watch->run(slow_call(answer_after, run.call_cancelled));
    try {
      run.value = co_await std::move(running);
    } catch (const boost::system::system_error&) {
      run.threw = true;
    }
    run.time_out = watch->end_time_out();
  }
  void poll() {
    io.restart();
    io.poll();
  }

  asio::io_context io{1};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<EngineCallWatch> watch = std::make_shared<EngineCallWatch>(io.get_executor(), clock);
};

TEST_F(EngineCallWatchTest, AStallWindowWithoutProgressStopsTheCallWithItsText) {
  Outcome run;
  start(run, std::chrono::hours(1), true);
  poll();
  clock->advance(29s);
  poll();
  EXPECT_EQ(watch->stopped(), Stop::none);
  clock->advance(1s);
  io.run_for(5s);
  EXPECT_EQ(watch->stopped(), Stop::timed_out);
  EXPECT_TRUE(run.call_cancelled) << "the call's own operation sees the stop";
  EXPECT_EQ(run.time_out, "the call timed out after 30s");
}

TEST_F(EngineCallWatchTest, AnAnswerBeforeTheWindowEndsLeavesNothingArmed) {
  Outcome run;
  start(run, 1ms, true);
  io.run_for(5s);
  EXPECT_EQ(run.value, 7);
  EXPECT_EQ(run.time_out, std::nullopt);
  EXPECT_EQ(clock->listener_count(), 0u) << "the stall timer was withdrawn";
  EXPECT_EQ(watch->stopped(), Stop::none);
}

TEST_F(EngineCallWatchTest, TheKillSwitchStopsTheCallFromAnotherThread) {
  async::WatchChannel<bool> kill_switch(false);
  watch->watch_kill_switch(kill_switch.subscribe());
  Outcome run;
  start(run, std::chrono::hours(1), false);
  poll();
  std::thread([&] { kill_switch.send(true); }).join();
  io.run_for(5s);
  EXPECT_EQ(watch->stopped(), Stop::kill_switch);
  EXPECT_TRUE(run.call_cancelled);
}

TEST_F(EngineCallWatchTest, TheCallersCancellationReachesTheCall) {
  asio::cancellation_signal client_gone;
  Outcome run;
  start(run, std::chrono::hours(1), false, client_gone.slot());
  poll();
  client_gone.emit(asio::cancellation_type::terminal);
  io.run_for(5s);
  EXPECT_EQ(watch->stopped(), Stop::client_gone);
  EXPECT_TRUE(run.call_cancelled);
}

// The time-out, the kill switch and the client's cancellation stop the call on the watch's executor, where the call
// runs: the watch takes only an executor that runs one handler at a time (a thread pool's refused by its type), and
// runs a call only there.
static_assert(
    !std::is_constructible_v<EngineCallWatch, asio::thread_pool::executor_type, std::shared_ptr<const Clock>>);
static_assert(std::is_constructible_v<EngineCallWatch, asio::strand<asio::thread_pool::executor_type>,
                                      std::shared_ptr<const Clock>>);

TEST(EngineCallWatchExecutorTest, TakesOnlyAnExecutorThatRunsOneHandlerAtATimeAndRunsCallsOnlyOnIt) {
  async::testing::ExecutorKinds executors;
  auto clock = std::make_shared<ManualClock>();
  auto seven = []() -> asio::awaitable<int> { co_return 7; };
  for (const auto& c : executors.kinds()) {
    if (!c.runs_one_handler_at_a_time) {
      EXPECT_THROW(std::make_shared<EngineCallWatch>(c.executor, clock), std::logic_error) << c.name;
      continue;
    }
    auto watch = std::make_shared<EngineCallWatch>(c.executor, clock);
    EXPECT_EQ(asio::co_spawn(c.executor, watch->run(seven()), asio::use_future).get(), 7) << c.name;
    auto elsewhere = asio::make_strand(c.executor);
    EXPECT_THROW(asio::co_spawn(elsewhere, watch->run(seven()), asio::use_future).get(), std::logic_error) << c.name;
  }
}

}  // namespace
}  // namespace zv::road
