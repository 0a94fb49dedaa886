#pragma once
// Helpers for running coroutines in tests.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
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

// An executor of each kind, run by threads of their own, with whether it runs one handler at a time: for the code
// that refuses any other (a task and the cancellation handed on to it must never run at once).
class ExecutorKinds {
 public:
  struct Kind {
    const char* name;
    asio::any_io_executor executor;
    bool runs_one_handler_at_a_time;
  };

  ExecutorKinds() {
    runners_.emplace_back([this] { shared_.run(); });
    runners_.emplace_back([this] { shared_.run(); });
    runners_.emplace_back([this] { own_.run(); });
  }
  ~ExecutorKinds() {
    shared_work_.reset();
    own_work_.reset();
    for (auto& runner : runners_) runner.join();
  }
  ExecutorKinds(const ExecutorKinds&) = delete;
  ExecutorKinds& operator=(const ExecutorKinds&) = delete;

  const std::vector<Kind>& kinds() const { return kinds_; }

 private:
  asio::thread_pool pool_{2};
  asio::io_context shared_{4};
  asio::io_context own_{1};
  asio::executor_work_guard<asio::io_context::executor_type> shared_work_ = asio::make_work_guard(shared_);
  asio::executor_work_guard<asio::io_context::executor_type> own_work_ = asio::make_work_guard(own_);
  std::vector<Kind> kinds_ = {
      {"a thread pool's", pool_.get_executor(), false},
      {"an io_context that several threads may run", shared_.get_executor(), false},
      {"a strand of a thread pool", asio::make_strand(pool_.get_executor()), true},
      {"a strand of an io_context that several threads run", asio::make_strand(shared_.get_executor()), true},
      {"an io_context made for one thread", own_.get_executor(), true},
  };
  std::vector<std::thread> runners_;
};

}  // namespace zv::async::testing
