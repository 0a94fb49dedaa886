/*
 * Checks a set of locks addressed by string key: holders of one key exclude each other, different
 * keys do not, and a key is forgotten once it has neither holder nor waiter. Guards are taken
 * directly with try_lock or awaited in detached coroutines, and key_count() shows which keys are
 * still kept.
 */
#include "async/keyed_locks.hpp"

#include <gtest/gtest.h>

#include "async/support.hpp"

namespace zv::async {
namespace {

using namespace testing;

TEST(KeyedAsyncLocksTest, SameKeyWaitsOtherKeysDoNotAndIdleKeysAreDropped) {
  asio::io_context ctx;
  KeyedAsyncLocks locks;
  auto a = locks.try_lock("model-a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(locks.try_lock("model-a"));
  auto b = locks.try_lock("model-b");
  EXPECT_TRUE(b);
  EXPECT_EQ(locks.key_count(), 2u);

  bool second_a = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await locks.lock("model-a");
        second_a = true;
      },
      asio::detached);
  // Starts the coroutine and lets it queue behind `a`; it cannot get further while that guard
  // lives.
  ctx.poll();
  EXPECT_FALSE(second_a);
  b.reset();
  EXPECT_EQ(locks.key_count(), 1u);  // model-b had no holder or waiter left
  a.reset();
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(second_a);
  EXPECT_EQ(locks.key_count(), 0u);
  EXPECT_FALSE(locks.is_locked("model-a"));
}

TEST(KeyedAsyncLocksTest, CancelledWaiterDropsItsKey) {
  asio::io_context ctx;
  KeyedAsyncLocks locks;
  auto held = locks.try_lock("k");
  CancellationSignal stop;
  std::optional<bool> locked;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { locked = (co_await locks.lock_or_cancelled("k", stop)).has_value(); },
      asio::detached);
  ctx.poll();
  stop.fire();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(locked, false);
  EXPECT_TRUE(locks.is_locked("k"));
  held->unlock();
  // A waiter left behind by the cancellation would still keep the key here.
  EXPECT_EQ(locks.key_count(), 0u);
}

TEST(KeyedAsyncLocksTest, ManyKeysOnManyThreads) {
  asio::io_context ctx;
  KeyedAsyncLocks locks;
  std::array<long, 4> counters{};
  for (int i = 0; i < 800; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          const auto k = static_cast<std::size_t>(i % 4);
          std::string key = "key-" + std::to_string(k);
          auto guard = co_await locks.lock(std::move(key));
          // Plain longs suffice, as each element is touched only under its own key's lock. The 800
          // tasks spread over i % 4, so each counter must reach 200.
          const long before = counters[k];
          co_await yield_once();
          counters[k] = before + 1;
        },
        asio::detached);
  }
  run_on_threads(ctx, 4);
  EXPECT_EQ(counters, (std::array<long, 4>{200, 200, 200, 200}));
  EXPECT_EQ(locks.key_count(), 0u);
}

}  // namespace
}  // namespace zv::async
