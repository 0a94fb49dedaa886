/*
 * Exercises a watch channel, whose receivers read the latest value rather than each one sent,
 * through coroutines on an io_context. Typically a test spawns a coroutine, polls the context
 * until it waits, then sends, cancels or drops the sender from outside and runs the context to its
 * end. A context that has run out of work must be restarted first, or run returns at once. Results
 * come back through locals captured by reference, so each test lets its coroutines end before it
 * returns.
 */
#include "async/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <thread>

#include "async/support.hpp"

namespace zv::async {
namespace {

using namespace testing;

TEST(WatchChannelTest, ReceiversSeeTheLatestValueAfterAChange) {
  asio::io_context ctx;
  WatchChannel<std::string> channel("idle");
  auto rx = channel.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), "idle");

  std::vector<std::string> seen;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto mine = channel.subscribe();
        co_await mine.changed();
        seen.push_back(mine.borrow());
      },
      asio::detached);
  ctx.poll();  // the receiver now waits
  channel.send("loading");
  channel.send("running");  // may overtake the first change: receivers only see the latest
  ctx.restart();
  ctx.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"running"}));

  EXPECT_TRUE(rx.has_changed());
  // Both sends count as one change for rx, and taking the value with borrow_and_update clears it.
  EXPECT_EQ(rx.borrow_and_update(), "running");
  EXPECT_FALSE(rx.has_changed());
  channel.send_modify([](std::string& v) { v += "!"; });
  EXPECT_TRUE(rx.has_changed());
  // A change that already happened completes changed() at once, and only once.
  int changes = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await rx.changed();
        ++changes;
        // changed() itself marks the change as seen, though nothing here borrows the value.
        EXPECT_FALSE(rx.has_changed());
      },
      asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(channel.borrow(), "running!");
}

TEST(WatchChannelTest, EveryWaiterWakesOnOneSendAcrossThreads) {
  asio::io_context ctx;
  WatchChannel<int> channel(0);
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto rx = channel.subscribe();
          ++started;
          while (rx.borrow_and_update() < 3) co_await rx.changed();
          // The loop reads and marks the value before it waits, so a send landing between the two
          // still counts as a change: a receiver may skip 1 and 2, but not 3.
          ++woken;
        },
        asio::detached);
  }
  // Sending starts once all 50 receivers have subscribed, so they are there to be woken rather
  // than finding 3 already set.
  poll_until(ctx, [&] { return started.load() == 50; });
  std::thread sender([&] {
    for (int v = 1; v <= 3; ++v) channel.send(v);
  });
  run_on_threads(ctx, 4);
  sender.join();
  EXPECT_EQ(woken.load(), 50);
}

TEST(WatchChannelTest, WaitingCanBeCancelled) {
  asio::io_context ctx;
  WatchChannel<int> channel(0);
  CancellationSignal stop;
  std::optional<bool> changed;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto rx = channel.subscribe();
        changed = co_await rx.changed_or_cancelled(stop);
      },
      asio::detached);
  ctx.poll();
  stop.fire();
  ctx.restart();
  ctx.run();
  // False says the wait ended without a change; an empty optional would mean it never ended.
  EXPECT_EQ(changed, false);

  asio::cancellation_signal asio_cancel;
  std::exception_ptr error;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto rx = channel.subscribe();
        co_await rx.changed();
      },
      asio::bind_cancellation_slot(asio_cancel.slot(), Catch{&error}));
  ctx.restart();
  ctx.poll();
  // A coroutine started with co_spawn heeds only terminal cancellation by default, so a type
  // without that bit would not reach the wait.
  asio_cancel.emit(asio::cancellation_type::terminal);
  ctx.restart();
  ctx.run();
  EXPECT_NE(error, nullptr);
}

TEST(WatchChannelTest, LosingTheLastSenderClosesTheChannelAfterItsLastValue) {
  asio::io_context ctx;
  std::optional<WatchChannel<int>> channel(std::in_place, 0);
  auto rx = channel->subscribe();
  std::vector<std::string> seen;
  asio::co_spawn(
      ctx,
      [&, mine = channel->subscribe()]() mutable -> asio::awaitable<void> {
        while (co_await mine.changed()) seen.push_back(std::to_string(mine.borrow()));
        seen.push_back(mine.closed() ? "closed" : "woken while open");
      },
      asio::detached);
  ctx.poll();
  std::optional<WatchChannel<int>> copy = channel;
  channel.reset();
  EXPECT_FALSE(rx.closed()) << "a copy still sends";
  copy->send(7);
  // The last sender goes before the context runs again, so the waiter finds 7 and the close
  // together: its first changed() gives true for 7, the next false.
  std::thread dropping([&] { copy.reset(); });
  dropping.join();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"7", "closed"}));

  // A value sent before the close is still a change, once; after it the waits end at once.
  EXPECT_TRUE(rx.closed());
  EXPECT_TRUE(rx.has_changed());
  std::vector<bool> changes;
  CancellationSignal never;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        changes.push_back(co_await rx.changed());
        changes.push_back(co_await rx.changed());
        // Nothing fires never, so this false comes from the closed channel.
        changes.push_back(co_await rx.changed_or_cancelled(never));
      },
      asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(changes, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(rx.borrow(), 7);
}

TEST(WatchChannelTest, ADefaultReceiverNeverChangesNorCloses) {
  asio::io_context ctx;
  WatchReceiver<bool> rx;
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(rx.closed());
  EXPECT_FALSE(rx.borrow());
  CancellationSignal stop;
  std::optional<bool> changed;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { changed = co_await rx.changed_or_cancelled(stop); }, asio::detached);
  ctx.poll();
  // Still empty: a receiver without a channel keeps waiting, where one on a closed channel would
  // end at once, so it takes the stop to end it.
  EXPECT_EQ(changed, std::nullopt);
  stop.fire();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(changed, false);
  EXPECT_FALSE(rx.closed());
}

}  // namespace
}  // namespace zv::async
