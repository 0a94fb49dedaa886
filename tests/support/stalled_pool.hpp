#pragma once
// The gateway's blocking pool held busy, as a stalled volume holds every file operation: each of its threads waits
// in a job of ours until the test lets it go, and the work posted meanwhile (a Delete's removal of a model's files)
// queues behind.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <future>

namespace zv::testing {

class StalledBlockingPool {
 public:
  // More jobs than the pool has threads: every thread is taken.
  explicit StalledBlockingPool(const boost::asio::any_io_executor& pool, int jobs = 8)
      : released_(release_.get_future().share()) {
    for (int i = 0; i < jobs; ++i) boost::asio::post(pool, [released = released_] { released.wait(); });
  }
  ~StalledBlockingPool() { release(); }
  StalledBlockingPool(const StalledBlockingPool&) = delete;
  StalledBlockingPool& operator=(const StalledBlockingPool&) = delete;

  void release() {
    if (done_) return;
    done_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  bool done_ = false;
};

}  // namespace zv::testing
