#pragma once
// A server connection's socket under time limits, for the HTTP server's sources only (it pulls in Asio).
//
// Each read or write runs under the limit set just before it (expires_after), as with Beast's tcp_stream, but
// the limits share one timer that is armed lazily: setting a limit only records a deadline, and the timer is
// re-armed when it wakes or when a new deadline comes before the moment it is set for. A request on a
// kept-alive connection therefore arms no timer of its own. When the deadline of a pending operation has
// passed, the socket is closed and the operation fails with beast::error::timeout, as does every later one.
// No limit applies while no operation is pending (a handler at work).
//
// Its operations and the timer's wake-ups must run on one thread at a time: the socket's executor is either
// an io_context run by one thread or a strand.

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <utility>

namespace zv::http {

class TimedStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using Clock = std::chrono::steady_clock;

  explicit TimedStream(boost::asio::ip::tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}
  ~TimedStream() {
    boost::system::error_code ignored;
    state_->socket.close(ignored);
    state_->timer.cancel();
  }
  TimedStream(const TimedStream&) = delete;
  TimedStream& operator=(const TimedStream&) = delete;

  executor_type get_executor() noexcept { return state_->socket.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return state_->socket; }

  // The operations started from now on must each end within `limit` (a composed operation as a whole).
  void expires_after(std::chrono::steady_clock::duration limit) {
    State& s = *state_;
    s.deadline = Clock::now() + limit;
    if (!s.waiting || s.deadline < s.timer.expiry()) arm(state_, s.deadline);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_](auto handler, const Buffers& b) {
          ++state->pending;
          state->socket.async_read_some(b, Completion<decltype(handler)>{state, std::move(handler)});
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_](auto handler, const Buffers& b) {
          ++state->pending;
          state->socket.async_write_some(b, Completion<decltype(handler)>{state, std::move(handler)});
        },
        token, buffers);
  }

 private:
  struct State {
    explicit State(boost::asio::ip::tcp::socket s)
        : socket(std::move(s)), timer(socket.get_executor(), Clock::time_point::max()) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    int pending = 0;       // operations started and not yet completed
    bool waiting = false;  // the timer has a wait outstanding
    bool timed_out = false;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point at) {
    state->timer.expires_at(at);  // cancels the wait outstanding, whose wake-up then does nothing
    state->waiting = true;
    state->timer.async_wait([state, at](const boost::system::error_code& ec) {
      if (ec || state->timer.expiry() != at) return;  // cancelled, or re-armed since
      state->waiting = false;
      wake(state);
    });
  }

  static void wake(const std::shared_ptr<State>& state) {
    State& s = *state;
    if (s.timed_out || !s.socket.is_open()) return;
    const auto now = Clock::now();
    if (s.pending > 0 && s.deadline <= now) {
      s.timed_out = true;
      boost::system::error_code ignored;
      s.socket.close(ignored);
      return;
    }
    // Nothing overdue: sleep until the deadline still ahead, or a while when none is (it is re-armed earlier
    // when an operation needs it).
    arm(state, s.pending > 0 && s.deadline > now ? s.deadline : now + std::chrono::seconds(60));
  }

  // Completes an operation, turning its outcome into a time-out when the deadline closed the socket.
  template <class Handler>
  struct Completion {
    std::shared_ptr<State> state;
    Handler handler;

    using executor_type = boost::asio::associated_executor_t<Handler>;
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler); }
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return boost::asio::get_associated_cancellation_slot(handler);
    }

    void operator()(boost::system::error_code ec, std::size_t n) {
      --state->pending;
      if (state->timed_out) {
        ec = boost::beast::error::timeout;
        n = 0;
      }
      state.reset();
      std::move(handler)(ec, n);
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace zv::http
