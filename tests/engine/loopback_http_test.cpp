#include "engine/loopback_http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

#include "support/port_block.hpp"

namespace zv::engine {
namespace {

using namespace std::chrono_literals;

// The health probes, readiness checks and MLX calls run on the components' executor, which several threads run:
// there the time limit's handler closes the socket while the exchange goes on, and neither may close it beside the
// other (ThreadSanitizer's run tells; a second close could reach a descriptor another thread had been given).
TEST(LoopbackHttp, ExchangesThatRunOutOfTimeOnAnExecutorOfManyThreadsEachEndAsTimedOut) {
  constexpr int kExchanges = 24;
  // A port whose connections the system accepts for a listener that never takes them: every request on them goes
  // out, or waits to connect, and is never answered.
  const testing::PortBlock block;
  const testing::Listener engine = testing::listen_on(block.first);
  boost::asio::io_context io(4);
  std::vector<std::future<LoopbackOutcome>> outcomes;
  for (int i = 0; i < kExchanges; ++i) {
    outcomes.push_back(boost::asio::co_spawn(
        io, loopback_post_json(block.first, "/v1/chat/completions", "{}", 20ms, "key"), boost::asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();
  for (auto& outcome : outcomes) {
    const LoopbackOutcome got = outcome.get();
    EXPECT_FALSE(got.reply.has_value());
    EXPECT_TRUE(got.timed_out) << got.error;
  }
}

}  // namespace
}  // namespace zv::engine
