#include "async/on_strand.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <stdexcept>

#include "async/blocking_pool.hpp"
#include "async/cancellation.hpp"
#include "async/support.hpp"

namespace zv::async {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

// Both halves of each group finish at once on whichever thread picks them up, the case in which a group set up
// off a strand races its own completion.
TEST(OnStrandTest, GroupsOnAnExecutorRunByManyThreadsEachCompleteOnce) {
  constexpr int kChains = 8;
  constexpr int kGroupsPerChain = 400;
  asio::io_context ctx(4);
  std::atomic<int> halves{0};
  std::atomic<int> groups{0};
  auto half = [&]() -> asio::awaitable<void> {
    co_await yield_once();
    ++halves;
  };
  for (int chain = 0; chain < kChains; ++chain) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kGroupsPerChain; ++i) {
            auto both = on_strand(half() && half());
            co_await std::move(both);
            auto either = on_strand(half() || yield_once());
            co_await std::move(either);
            ++groups;
          }
        },
        asio::detached);
  }
  run_on_threads(ctx, 4);
  EXPECT_EQ(groups.load(), kChains * kGroupsPerChain);
  EXPECT_GE(halves.load(), kChains * kGroupsPerChain * 2);
}

TEST(OnStrandTest, ReturnsTheValueAndRethrowsTheError) {
  asio::io_context ctx;
  int value = 0;
  std::exception_ptr error;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto seven = []() -> asio::awaitable<int> { co_return 7; };
        value = co_await on_strand(seven());
        auto failing = []() -> asio::awaitable<void> {
          throw std::runtime_error("failed");
          co_return;
        };
        co_await on_strand(failing());
      },
      [&](std::exception_ptr e) { error = e; });
  ctx.run();
  EXPECT_EQ(value, 7);
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
}

// A client that hangs up at the moment the awaited task ends, as an HTTP handler's does: the cancellation reaches
// the task's strand right behind the task's last wake-up, after the caller has resumed and reset its cancellation
// state (which frees what its slot held). It must reach nothing that was freed (the sanitizer build tells).
TEST(OnStrandTest, ACancellationArrivingBehindTheTasksEndReachesNothingFreed) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    asio::io_context ctx(1);
    asio::cancellation_signal client_gone;
    CancellationSignal wake;
    bool resumed = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
          auto waiting = on_strand(wake.wait());
          co_await std::move(waiting);
          co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
          resumed = true;
        },
        asio::bind_cancellation_slot(client_gone.slot(), [](std::exception_ptr) {}));
    asio::post(ctx, [&] {
      wake.fire();
      client_gone.emit(asio::cancellation_type::terminal);
    });
    ctx.run();
    EXPECT_TRUE(resumed);
  }
}

// The task and the cancellation handed on to it may never run at once: only an executor that runs one handler at
// a time takes the task; a thread pool's is refused by its type, any other executor when it is called.
static_assert(!kMayAwaitOn<asio::thread_pool::executor_type>);
static_assert(kMayAwaitOn<asio::strand<asio::any_io_executor>>);
static_assert(kMayAwaitOn<asio::any_io_executor>);

TEST(OnStrandTest, AwaitedOnTakesOnlyAnExecutorThatRunsOneHandlerAtATime) {
  ExecutorKinds executors;
  for (const auto& c : executors.kinds()) {
    asio::io_context caller(1);
    std::optional<int> value;
    std::exception_ptr error;
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
          auto seven = []() -> asio::awaitable<int> { co_return 7; };
          value = co_await awaited_on(c.executor, seven());
        },
        Catch{&error});
    caller.run();
    if (c.runs_one_handler_at_a_time) {
      EXPECT_FALSE(error) << c.name;
      EXPECT_EQ(value, 7) << c.name;
    } else {
      EXPECT_TRUE(error) << c.name;
      if (error) {
        EXPECT_THROW(std::rethrow_exception(error), std::logic_error) << c.name;
      }
      EXPECT_FALSE(value) << c.name;
    }
  }
}

// raising_on_cancel runs its task on the awaiting coroutine's executor, where the cancellation it hands on runs too:
// that executor must run one handler at a time, a thread pool's refused by its type, any other when it is awaited.
template <class Executor>
concept RaisesOnCancelOn = requires(asio::awaitable<int, Executor> task, std::shared_ptr<std::atomic<bool>> raised) {
  raising_on_cancel(std::move(task), raised);
};
static_assert(!RaisesOnCancelOn<asio::thread_pool::executor_type>);
static_assert(RaisesOnCancelOn<asio::strand<asio::thread_pool::executor_type>>);
static_assert(RaisesOnCancelOn<asio::any_io_executor>);

TEST(OnStrandTest, RaisingOnCancelRunsOnlyOnAnExecutorThatRunsOneHandlerAtATime) {
  ExecutorKinds executors;
  for (const auto& c : executors.kinds()) {
    auto raised = std::make_shared<std::atomic<bool>>(false);
    auto seven = []() -> asio::awaitable<int> { co_return 7; };
    auto running = asio::co_spawn(c.executor, raising_on_cancel(seven(), raised), asio::use_future);
    if (c.runs_one_handler_at_a_time) {
      EXPECT_EQ(running.get(), 7) << c.name;
    } else {
      EXPECT_THROW(running.get(), std::logic_error) << c.name;
    }
  }
}

}  // namespace
}  // namespace zv::async
