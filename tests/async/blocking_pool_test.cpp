#include "async/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "async/cancellation.hpp"
#include "async/support.hpp"
#include "support/wait_until.hpp"

namespace zv::async {
namespace {

using namespace testing;

// Blocking work that stops only when it sees a flag, awaited by a coroutine that is cancelled while it runs: the
// flag is raised, and the coroutine resumes once the work has stopped, with what the work returned.
TEST(BlockingPoolTest, ACancelledCallerRaisesTheFlagAndResumesOnceTheWorkHasStopped) {
  asio::io_context ctx(1);  // run by one thread, as raising_on_cancel needs
  auto guard = asio::make_work_guard(ctx);
  asio::thread_pool pool(1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> working{false};
  std::atomic<bool> stopped{false};
  auto work = [stop, &working, &stopped] {
    working = true;
    while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopped = true;
    return 7;
  };
  auto in_a_task = [&]() -> asio::awaitable<int> {
    auto running = on_blocking_pool(pool.get_executor(), work);
    co_return co_await std::move(running);
  };
  asio::cancellation_signal caller;
  std::optional<int> answer;
  bool stopped_when_resumed = false;
  CancellationSignal returned;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto raising = raising_on_cancel(in_a_task(), stop);
        answer = co_await std::move(raising);
        stopped_when_resumed = stopped;
        returned.fire();
      },
      asio::bind_cancellation_slot(caller.slot(), asio::detached));
  std::thread runner([&] { ctx.run(); });
  ASSERT_TRUE(zv::testing::wait_until([&] { return working.load(); }));
  asio::post(ctx, [&] { caller.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(zv::testing::wait_until([&] { return returned.fired(); }));
  stop->store(true);  // lets a test that failed end
  guard.reset();
  runner.join();
  pool.join();
  EXPECT_TRUE(stopped_when_resumed);
  EXPECT_EQ(answer, std::optional<int>(7));
}

}  // namespace
}  // namespace zv::async
