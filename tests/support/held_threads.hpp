#pragma once
// The threads of one of the gateway's executors held busy until the test lets them go: each waits in a job of ours,
// and the work posted meanwhile queues behind. The blocking pool held so stands for a stalled volume, which holds
// every file operation (a Delete's removal of a model's files); a connection thread held so, for one busy with
// other connections.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <future>

namespace zv::testing {

class HeldThreads {
 public:
  // `jobs`: at least as many as the executor has threads (8 is more than the blocking pool has), so that every
  // thread is taken; one for a connection thread.
  explicit HeldThreads(const boost::asio::any_io_executor& executor, int jobs = 8)
      : released_(release_.get_future().share()) {
    for (int i = 0; i < jobs; ++i) boost::asio::post(executor, [released = released_] { released.wait(); });
  }
  ~HeldThreads() { release(); }
  HeldThreads(const HeldThreads&) = delete;
  HeldThreads& operator=(const HeldThreads&) = delete;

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
