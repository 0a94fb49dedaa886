#pragma once
// Helpers for running coroutines in tests.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace zv::async::testing {

namespace asio = boost::asio;

// Runs the context on `threads` threads until it has no more work.
inline void run_on_threads(asio::io_context& ctx, int threads) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });
  for (auto& t : pool) t.join();
}

// Polls ready handlers until `done()` holds (each round runs what is ready without waiting).
inline void poll_until(asio::io_context& ctx, const std::function<bool()>& done) {
  while (!done()) {
    ctx.restart();
    if (ctx.poll() == 0 && !done()) std::this_thread::yield();
  }
}

// Gives other coroutines a chance to run.
inline asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A completion handler that rethrows nothing but remembers an exception.
struct Catch {
  std::exception_ptr* out;
  void operator()(std::exception_ptr e) const { *out = e; }
};

}  // namespace zv::async::testing
