#pragma once
// The async runtime: one io_context run by a pool of threads, and a separate pool for blocking work, both
// sized from the cores the process may run on rather than the machine's.

#include <boost/asio/any_io_executor.hpp>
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
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::gateway
