#pragma once
// The async runtime: one io_context run by a pool of threads for the components, one io_context per connection
// thread for the connections the server accepts, and a separate pool for blocking work, all sized from the cores
// the process may run on rather than the machine's.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <vector>

namespace zv::gateway {

// The cores this process may run on (its CPU affinity), at least 1.
unsigned usable_cpus();

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);  // 0: one per core the process may run on, at least 2
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned io_threads() const;
  boost::asio::any_io_executor executor();
  boost::asio::any_io_executor blocking_executor();
  // Where connections are served: as many as there are I/O threads, each an io_context run by one thread of its
  // own, so that a connection, its socket and its timers stay on one thread from accept to close and need no
  // strand.
  std::vector<boost::asio::any_io_executor> connection_executors();
  // Where the handlers of requests with large bodies run (an io_context run by one thread of its own), so that
  // reading such a body into its record and preparing it hold up no connection thread.
  boost::asio::any_io_executor large_request_executor();
  // Runs the io_contexts on the pools' threads and the calling thread until stop().
  void run();
  // Runs the io_contexts on the pools' threads only and returns at once.
  void start_background();
  // Stops the io_contexts and joins their threads, then runs the stop actions, newest first, while the
  // io_contexts still exist; then drains the blocking pool. Called from outside the I/O threads; a second call
  // does nothing more.
  void stop();
  // An action for stop(): it runs after the I/O threads have ended, so it owns the components it releases
  // without locks, and before the io_contexts go, so the I/O objects it destroys still have their service.
  void at_stop(std::function<void()> action);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::gateway
