#include "gateway/runtime.hpp"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::gateway {

namespace asio = boost::asio;

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Blocking work is file and process work of a few at a time; more threads than cores only queue on them.
unsigned blocking_threads_for(unsigned cpus) { return std::clamp(cpus, 2u, 4u); }

}  // namespace

struct Runtime::Impl {
  explicit Impl(unsigned n)
      : threads_wanted(n),
        io(static_cast<int>(n)),
        blocking(blocking_threads_for(usable_cpus())),
        guard(io.get_executor()) {}
  unsigned threads_wanted;
  asio::io_context io;
  asio::thread_pool blocking;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  std::mutex stop_actions_mutex;
  std::vector<std::function<void()>> stop_actions;
};

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(2u, usable_cpus());
  impl_ = std::make_unique<Impl>(threads);
}

Runtime::~Runtime() { stop(); }

unsigned Runtime::io_threads() const { return impl_->threads_wanted; }

asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() { return impl_->blocking.get_executor(); }

void Runtime::start_background() {
  for (unsigned i = 0; i < impl_->threads_wanted; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

void Runtime::run() {
  for (unsigned i = 1; i < impl_->threads_wanted; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
}

void Runtime::stop() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->threads.clear();
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(impl_->stop_actions_mutex);
    actions.swap(impl_->stop_actions);
  }
  for (auto it = actions.rbegin(); it != actions.rend(); ++it) (*it)();
  impl_->blocking.stop();
  impl_->blocking.join();
}

void Runtime::at_stop(std::function<void()> action) {
  std::lock_guard lock(impl_->stop_actions_mutex);
  impl_->stop_actions.push_back(std::move(action));
}

}  // namespace zv::gateway
