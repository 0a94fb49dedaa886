#pragma once
// One engine call's single cancellation slot. The call (the model's admission and the POST up to the engine's
// response head) runs as one coroutine bound to the slot of one signal; whatever ends it early emits that signal
// and says why: the stall time-out (a timer's plain handler, renewed while prefill advances), the stream's kill
// switch (a callback on its channel) and the client going away (the caller's own cancellation, forwarded). No
// racing coroutines are spawned for any of them.
//
// Used from the executor the call runs on, which runs one handler at a time (a connection's own io_context): the
// timer's handler, the forwarded cancellation and the call's operations never overlap. The kill switch's callback
// may come from any thread and is carried over to that executor. The watch refuses any other: a thread pool's
// executor by its type; when it is made, an executor that is neither a strand nor an io_context made for one thread;
// when it runs a call, an executor other than its own (std::logic_error).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "admission/progress_timeout.hpp"
#include "async/clock_timer.hpp"
#include "async/one_handler_at_a_time.hpp"
#include "async/watch.hpp"
#include "util/clock.hpp"

namespace zv::road {

class EngineCallWatch : public std::enable_shared_from_this<EngineCallWatch> {
 public:
  enum class Stop { none, client_gone, kill_switch, timed_out };

  EngineCallWatch(boost::asio::any_io_executor executor, std::shared_ptr<const Clock> clock);
  template <typename Executor>
  requires(!async::kMayRunOneHandlerAtATime<Executor>) EngineCallWatch(Executor, std::shared_ptr<const Clock>)
  = delete;
  ~EngineCallWatch();
  EngineCallWatch(const EngineCallWatch&) = delete;
  EngineCallWatch& operator=(const EngineCallWatch&) = delete;

  // The kill switch stops the call once it changes (or its channel closes).
  void watch_kill_switch(const async::WatchReceiver<bool>& kill_switch);

  // Bounds the wait that starts now by its stall windows; the time-out stops the call when a window ends
  // without prefill progress, or at the ceiling.
  void start_time_out(admission::StallWindows windows);
  // The wait ended: the time-out no longer applies. Its failure text when it had stopped the call first.
  std::optional<std::string> end_time_out();

  // Why the call was stopped first; Stop::none while it was not.
  Stop stopped() const { return stopped_; }

  // Runs `call` bound to the watch's slot, the caller's cancellation forwarded to it, until it ends. A call ended
  // by the watch ends at once (its operations see the cancellation); its exception, if any, is rethrown.
  template <class T>
  boost::asio::awaitable<T> run(boost::asio::awaitable<T> call);

 private:
  void require_own_executor(const boost::asio::any_io_executor& executor) const;
  void stop(Stop why);
  void arm_window();
  void on_window_end(bool expired);
  void release();

  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal signal_;
  async::ClockTimer timer_;
  std::optional<admission::StallWindows> windows_;
  std::optional<std::string> time_out_failure_;
  async::WatchSubscription kill_switch_;
  Stop stopped_ = Stop::none;
};

template <class T>
boost::asio::awaitable<T> EngineCallWatch::run(boost::asio::awaitable<T> call) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  require_own_executor(executor);
  auto self = shared_from_this();
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([self](asio::cancellation_type) { self->stop(Stop::client_gone); });
  }
  // Built before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto spawned =
      asio::co_spawn(executor, std::move(call), asio::bind_cancellation_slot(signal_.slot(), asio::use_awaitable));
  std::exception_ptr failure;
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(spawned));
  } catch (...) {
    failure = std::current_exception();
  }
  if (caller.is_connected()) caller.clear();
  release();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

}  // namespace zv::road
