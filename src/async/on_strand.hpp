#pragma once
// Awaiting a task spawned on another executor, or on a strand of the current one.
//
// Asio's own `co_spawn(executor, task, use_awaitable)` hands the awaiting caller's cancellation on to the task
// through a signal that lives in the caller's cancellation slot, and (for an awaiting coroutine) posts the emit to
// the task's executor with a plain pointer to that signal. When the task ends and the caller resumes and resets or
// reuses its slot before the posted emit has run (a client that hangs up just as the task ends), the emit reads
// freed memory. `awaited_on` hands the cancellation on through a signal of its own that every emit still on its way
// keeps alive, and resumes the caller on its own executor, where the caller's slot is cleared before it goes on.
//
// Asio's parallel groups (the || and && of its awaitable operators) start their operations first and register
// their own cancellation handler with the caller's slot afterwards. On an executor run by several threads an
// operation can finish the whole group on another thread in between, and the late registration then writes into
// a slot that the resumed caller has already cleared or reused. On a strand, nothing the group started can run
// until the group is set up: such groups are awaited with `on_strand`.
//
// The task and the cancellation handed on to it must never run at the same time: `awaited_on` runs the task only
// on a strand or on an io_context made to be run by one thread, and refuses any other executor (a thread pool's at
// compile time; a type-erased one, or an io_context that several threads may run, when it is called).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/one_handler_at_a_time.hpp"

namespace zv::async {

namespace detail {

template <typename T>
struct AwaitedSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct AwaitedSignature<void> {
  using type = void(std::exception_ptr);
};

// The completion of the spawned task: it takes the cancellation slot of the signal that forwards the caller's
// cancellation, and resumes the caller on the caller's executor, clearing the caller's slot there first.
template <typename Handler, typename Executor>
struct AwaitedCompletion {
  using cancellation_slot_type = boost::asio::cancellation_slot;

  Handler handler;
  std::shared_ptr<boost::asio::cancellation_signal> forward;
  boost::asio::cancellation_slot caller_slot;
  Executor caller_executor;

  cancellation_slot_type get_cancellation_slot() const noexcept { return forward->slot(); }

  template <typename... Result>
  void operator()(std::exception_ptr failure, Result... result) {
    auto busy = boost::asio::prefer(caller_executor, boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(
        busy, [handler = std::move(handler), slot = caller_slot, failure, ... result = std::move(result)]() mutable {
          if (slot.is_connected()) slot.clear();
          std::move(handler)(failure, std::move(result)...);
        });
  }
};

}  // namespace detail

// Whether `awaited_on` takes an executor of this type: not a thread pool's. Any other type is checked when
// `awaited_on` is called, unless it is a strand.
template <typename Executor>
inline constexpr bool kMayAwaitOn = kMayRunOneHandlerAtATime<Executor>;

// Runs `task` on `executor` and waits until it ends, passing on what it returns or throws. A cancellation of the
// caller through asio reaches the task on `executor`, which must run one handler at a time (a strand, or an
// io_context run by one thread): std::logic_error otherwise.
template <typename T, typename Executor>
requires kMayAwaitOn<Executor> boost::asio::awaitable<T> awaited_on(Executor executor, boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  require_one_handler_at_a_time(executor, "awaited_on",
                                "the task and the cancellation handed on to it could run at once");
  using Signature = typename detail::AwaitedSignature<T>::type;
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [executor, task = std::move(task)](auto handler) mutable {
        using Handler = std::decay_t<decltype(handler)>;
        using CallerExecutor = asio::associated_executor_t<Handler>;
        auto caller_slot = asio::get_associated_cancellation_slot(handler);
        CallerExecutor caller_executor = asio::get_associated_executor(handler);
        auto forward = std::make_shared<asio::cancellation_signal>();
        if (caller_slot.is_connected()) {
          caller_slot.assign([forward, executor](asio::cancellation_type type) {
            asio::dispatch(executor, [forward, type] { forward->emit(type); });
          });
        }
        asio::co_spawn(executor, std::move(task),
                       detail::AwaitedCompletion<Handler, CallerExecutor>{std::move(handler), forward, caller_slot,
                                                                          std::move(caller_executor)});
      },
      asio::use_awaitable);
}

template <typename T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> task) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await awaited_on(std::move(strand), std::move(task));
}

}  // namespace zv::async
