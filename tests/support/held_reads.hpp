#pragma once
// Reads of a stand-in machine's facts held on cue: while held, each read waits until released (a minute at most), so
// that a caller reading them at a known step of its work is paused there (a request that auto-loaded its model notes
// the machine once the start has ended, before it looks at what runs).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>

namespace zv::testing {

class HeldReads {
 public:
  void hold() { held_ = true; }
  void release() { held_ = false; }
  // How many reads wait now.
  std::size_t waiting() const { return waiting_; }

  boost::asio::awaitable<void> wait_while_held() {
    if (!held_) co_return;
    ++waiting_;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (held_ && std::chrono::steady_clock::now() < give_up) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    --waiting_;
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<std::size_t> waiting_{0};
};

}  // namespace zv::testing
