#pragma once
// The async runtime: one io_context run by a pool of threads, and a separate pool for blocking work.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

namespace zv::gateway {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);  // 0: one per core, at least 2
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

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
