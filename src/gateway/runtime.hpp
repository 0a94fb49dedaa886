#pragma once
// The async runtime: one io_context run by a pool of threads, and a separate pool for blocking work, both
// sized from the cores the process may run on rather than the machine's.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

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
  // Runs the io_context on the pool's threads and the calling thread until stop().
  void run();
  // Runs the io_context on the pool's threads only and returns at once.
  void start_background();
  // Stops the io_context and joins its threads, then runs the stop actions, newest first, while the io_context
  // still exists; then drains the blocking pool. Called from outside the I/O threads; a second call does nothing
  // more.
  void stop();
  // An action for stop(): it runs after the I/O threads have ended, so it owns the components it releases
  // without locks, and before the io_context goes, so the I/O objects it destroys still have their service.
  void at_stop(std::function<void()> action);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::gateway
