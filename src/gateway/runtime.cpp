#include "gateway/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::gateway {

namespace asio = boost::asio;

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Blocking work is file and process work of a few at a time; more threads than cores only queue on them.
unsigned blocking_threads_for(unsigned cpus) { return std::clamp(cpus, 2u, 4u); }

// An io_context whose services can be shut down ahead of its destruction. Work still queued when the runtime
// ends can hold I/O objects of another context (a connection waiting on a component's timer, a component holding
// a connection's socket): every context is shut down first, destroying that work while all services still
// exist, and only then are the contexts destroyed.
class Context : public asio::io_context {
 public:
  explicit Context(int concurrency_hint) : asio::io_context(concurrency_hint) {}
  using asio::io_context::shutdown;
};

struct ConnectionContext {
  Context io{1};  // run by one thread only
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(unsigned n)
      : threads_wanted(n),
        io(static_cast<int>(n)),
        blocking(blocking_threads_for(usable_cpus())),
        guard(io.get_executor()) {
    for (unsigned i = 0; i < n; ++i) connections.push_back(std::make_unique<ConnectionContext>());
  }
  unsigned threads_wanted;
  Context io;
  asio::thread_pool blocking;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  // Declared after `io`, so destroyed before it: a connection's work may hold the components' I/O objects.
  std::vector<std::unique_ptr<ConnectionContext>> connections;
  ConnectionContext large_requests;
  std::mutex stop_actions_mutex;
  std::vector<std::function<void()>> stop_actions;

  // Every context that one thread of its own runs: the connections' and the large requests'.
  std::vector<ConnectionContext*> single_thread_contexts() {
    std::vector<ConnectionContext*> all;
    for (auto& c : connections) all.push_back(c.get());
    all.push_back(&large_requests);
    return all;
  }

  void start_connection_threads() {
    for (ConnectionContext* c : single_thread_contexts()) {
      if (!c->thread.joinable()) c->thread = std::thread([&io = c->io] { io.run(); });
    }
  }
};

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(2u, usable_cpus());
  impl_ = std::make_unique<Impl>(threads);
}

Runtime::~Runtime() {
  stop();
  for (ConnectionContext* c : impl_->single_thread_contexts()) c->io.shutdown();
  impl_->io.shutdown();
}

unsigned Runtime::io_threads() const { return impl_->threads_wanted; }

asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() { return impl_->blocking.get_executor(); }

std::vector<asio::any_io_executor> Runtime::connection_executors() {
  std::vector<asio::any_io_executor> executors;
  executors.reserve(impl_->connections.size());
  for (auto& c : impl_->connections) executors.emplace_back(c->io.get_executor());
  return executors;
}

asio::any_io_executor Runtime::large_request_executor() { return impl_->large_requests.io.get_executor(); }

void Runtime::start_background() {
  impl_->start_connection_threads();
  for (unsigned i = 0; i < impl_->threads_wanted; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

void Runtime::run() {
  impl_->start_connection_threads();
  for (unsigned i = 1; i < impl_->threads_wanted; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
}

void Runtime::stop() {
  impl_->guard.reset();
  impl_->io.stop();
  for (ConnectionContext* c : impl_->single_thread_contexts()) {
    c->guard.reset();
    c->io.stop();
  }
  const auto self = std::this_thread::get_id();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != self) t.join();
  }
  impl_->threads.clear();
  for (ConnectionContext* c : impl_->single_thread_contexts()) {
    if (c->thread.joinable() && c->thread.get_id() != self) c->thread.join();
  }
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
