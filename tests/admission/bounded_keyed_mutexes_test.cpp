#include "admission/bounded_keyed_mutexes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "admission/support.hpp"
#include "async/cancellation.hpp"

namespace zv::admission {
namespace {

using testing::settle;
using testing::spawn;

TEST(BoundedKeyedMutexes, LeastRecentlyUsedUnheldKeysGoFirst) {
  BoundedKeyedMutexes locks(64);
  auto first = locks.lock_for("k0");
  EXPECT_EQ(locks.lock_for("k0"), first) << "one mutex per key";
  std::weak_ptr<async::AsyncMutex> dropped = first;
  first.reset();
  for (int i = 1; i <= 64; ++i) locks.lock_for("k" + std::to_string(i));
  EXPECT_EQ(locks.size(), 64u);
  EXPECT_TRUE(dropped.expired()) << "k0 was the least recently used; a later lock_for makes a fresh mutex";

  // Held keys are never dropped: the map grows past its capacity instead.
  BoundedKeyedMutexes held_map(2);
  std::vector<std::shared_ptr<async::AsyncMutex>> held;
  for (int i = 0; i < 4; ++i) held.push_back(held_map.lock_for("h" + std::to_string(i)));
  EXPECT_EQ(held_map.size(), 4u);
  EXPECT_EQ(held_map.lock_for("h0"), held[0]);
  held.clear();
  held_map.lock_for("new");
  EXPECT_EQ(held_map.size(), 2u);
}

TEST(BoundedKeyedMutexes, OneKeyIsSerialisedOtherKeysRunFreely) {
  BoundedKeyedMutexes locks(64);
  boost::asio::io_context io;
  std::vector<std::string> order;
  async::CancellationSignal release_first;
  auto critical = [&](std::string key, std::string name,
                      async::CancellationSignal hold) -> boost::asio::awaitable<int> {
    auto mutex = locks.lock_for(key);
    auto guard = co_await mutex->lock();
    order.push_back(name + " in");
    co_await hold.wait();
    order.push_back(name + " out");
    co_return 0;
  };
  async::CancellationSignal released;
  released.fire();
  auto a = spawn(io, critical("conv", "a", release_first));
  auto b = spawn(io, critical("conv", "b", released));
  auto c = spawn(io, critical("other", "c", released));
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "c in", "c out"}));
  release_first.fire();
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "c in", "c out", "a out", "b in", "b out"}));
  EXPECT_TRUE(a->done && b->done && c->done);
}

}  // namespace
}  // namespace zv::admission
