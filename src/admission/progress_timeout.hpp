#pragma once
// Progress-aware time-outs: the wait for an engine's response head is bounded by a stall window that is renewed
// while the engine reports that prefill advances, under an optional absolute ceiling, so a slow prefill is not
// taken for a hung engine. Failures come back as texts; the callers log them and decide what counts as a failure
// of the model.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "async/clock_timer.hpp"
#include "async/on_strand.hpp"
#include "async/stoppable_task.hpp"
#include "stream/prefill_witness.hpp"
#include "util/clock.hpp"

namespace zv::admission {

// A duration in its compact form: "30s", "1.5s", "250ms", "3µs", "12ns".
std::string compact_duration(std::chrono::nanoseconds duration);

std::string ceiling_message(std::string_view label, std::chrono::nanoseconds ceiling);
std::string stall_message(std::string_view label, std::chrono::nanoseconds stall, bool prefill_advanced_before);

template <class T>
using TimeoutResult = std::variant<T, std::string>;

// The windows of one progress-aware wait: each ends after the stall time, or at the ceiling when that comes
// first; a window that ends while prefill has advanced is followed by another.
class StallWindows {
 public:
  StallWindows(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds stall,
               std::optional<std::chrono::nanoseconds> ceiling, std::shared_ptr<const stream::PrefillWitness> witness,
               std::string label);

  // When the next window ends, or the failure text when the ceiling has been reached already.
  std::variant<std::chrono::steady_clock::time_point, std::string> next_window() const;
  // A window ended with the call still running: nothing when prefill advanced (another window follows), or the
  // failure text.
  std::optional<std::string> window_ended();

 private:
  std::shared_ptr<const Clock> clock_;
  std::chrono::nanoseconds stall_;
  std::optional<std::chrono::nanoseconds> ceiling_;
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  stream::PrefillAdvanceTracker tracker_;
};

// Awaits `call`; when the stall window passes with no prefill progress, or the ceiling is reached, the call is
// cancelled and the failure text returned. A call that completes at the instant a window ends still wins.
// A cancelled call is not waited for: it finishes on its own later, so it must own everything it uses. The call
// runs on a strand of its own, where its cancellation is delivered too: the caller may run on an executor that
// several threads run.
template <class T>
boost::asio::awaitable<TimeoutResult<T>> progress_aware_timeout(std::shared_ptr<const Clock> clock,
                                                                boost::asio::awaitable<T> call,
                                                                std::chrono::nanoseconds stall,
                                                                std::optional<std::chrono::nanoseconds> ceiling,
                                                                std::shared_ptr<const stream::PrefillWitness> witness,
                                                                std::string label) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  async::StoppableTask<T> running(executor, std::move(call));
  StallWindows windows(clock, stall, ceiling, std::move(witness), std::move(label));
  async::ClockTimer timer(executor, clock);
  std::optional<std::string> failure;
  for (;;) {
    auto window = windows.next_window();
    if (auto* text = std::get_if<std::string>(&window)) {
      failure = std::move(*text);
      break;
    }
    timer.expires_at(std::get<0>(window));
    // Built before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
    auto either = async::on_strand(running.done().wait() || timer.wait());
    try {
      co_await std::move(either);
    } catch (...) {
      running.stop();
      throw;
    }
    const asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
    if (caller.cancelled() != asio::cancellation_type::none) {
      // The caller was cancelled (its client went away): the call goes with it, and nothing is reported.
      running.stop();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (running.done().fired()) break;
    failure = windows.window_ended();
    if (failure) break;
  }
  if (failure) {
    running.stop();
    co_return TimeoutResult<T>(std::in_place_index<1>, std::move(*failure));
  }
  co_return TimeoutResult<T>(std::in_place_index<0>, std::move(running).take());
}

}  // namespace zv::admission
