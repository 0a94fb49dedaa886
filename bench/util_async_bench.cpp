/*
 * Times acquiring and releasing a permit of the async semaphore from Asio coroutines, first with
 * one coroutine at a time, then with many competing across threads.
 */
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "async/semaphore.hpp"

namespace asio = boost::asio;

// Uncontended acquire and release through the coroutine path.
static void BM_SemaphoreUncontended(benchmark::State& state) {
  asio::io_context ctx;
  zv::async::AsyncSemaphore sem(1);
  for (auto _ : state) {
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { auto p = co_await sem.acquire(); }, asio::detached);
    // run() leaves the context stopped once it is out of work; without the restart, later
    // iterations would return from run() at once with their coroutine still queued.
    ctx.restart();
    ctx.run();
  }
}
BENCHMARK(BM_SemaphoreUncontended);

// 1000 coroutines contending for 4 permits on 4 threads, each holding its permit across one suspension.
static void BM_SemaphoreContended(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context ctx;
    zv::async::AsyncSemaphore sem(4);
    for (int i = 0; i < 1000; ++i) {
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            auto p = co_await sem.acquire();
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          },
          asio::detached);
    }
    // The coroutines are queued before a thread starts, so run() finds work at once; the joins
    // keep ctx and sem alive until the threads are done with them.
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back([&] { ctx.run(); });
    for (auto& t : pool) t.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_SemaphoreContended)->Unit(benchmark::kMillisecond);
