#pragma once
// Runs a blocking function on the blocking pool and resumes the awaiting coroutine on its own executor with the
// result (or the exception it threw). The function owns what it uses (captured by value): it runs to its end even when
// the awaiting task is dropped meanwhile. A cancellation of the awaiting coroutine through asio is not passed to the
// pool (nothing there could act on it): the coroutine resumes when the function has ended, and its next wait sees
// the cancellation. Blocking work that can stop early watches a flag instead: `raising_on_cancel` raises it when
// the awaiting coroutine is cancelled.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "async/one_handler_at_a_time.hpp"

namespace zv::async {

namespace detail {

// The part that runs on the pool; its parameters live in its own frame.
template <class F, class Slot>
boost::asio::awaitable<void> run_into(F f, std::shared_ptr<Slot> slot) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    f();
  } else {
    slot->emplace(f());
  }
  co_return;
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(boost::asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto slot = std::make_shared<Slot>();
  // An unconnected cancellation slot: a cancellation handed on would reach the pool's coroutine from another
  // thread while the function runs there.
  auto on_pool = boost::asio::co_spawn(
      pool, detail::run_into(std::move(f), slot),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  co_await std::move(on_pool);
  if constexpr (!std::is_void_v<R>) co_return std::move(**slot);
}

namespace detail {

template <class T, class Executor>
boost::asio::awaitable<void, Executor> store_into(boost::asio::awaitable<T, Executor> task,
                                                  std::shared_ptr<std::optional<T>> out) {
  // Named before it is stored: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

// Awaits `task` on the awaiting coroutine's executor, with `raised` set and the task cancelled when that coroutine
// is cancelled through asio (the cancellation arrives where the coroutine runs, which is where the task runs too).
template <class Executor>
boost::asio::awaitable<void, Executor> await_raising_on_cancel(boost::asio::awaitable<void, Executor> task,
                                                               std::shared_ptr<std::atomic<bool>> raised) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(std::exception_ptr)>(
      [task = std::move(task), raised = std::move(raised)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto inner = std::make_shared<asio::cancellation_signal>();
        if (slot.is_connected()) {
          slot.assign([raised, inner](asio::cancellation_type type) {
            raised->store(true);
            inner->emit(type);
          });
        }
        asio::co_spawn(executor, std::move(task),
                       asio::bind_cancellation_slot(inner->slot(), [handler = std::move(handler), slot,
                                                                    inner](std::exception_ptr error) mutable {
                         if (slot.is_connected()) slot.clear();
                         std::move(handler)(error);
                       }));
      },
      asio::use_awaitable_t<Executor>{});
}

}  // namespace detail

// Awaits `task` with `raised` set as soon as the awaiting coroutine is cancelled through asio, so that blocking work
// inside the task that only watches a flag (a transfer on the blocking pool) stops too; the cancellation also
// reaches the task's own waits, and the task is awaited to its end. The task runs on the awaiting coroutine's
// executor, where the cancellation handed on to it runs too: that executor must run one handler at a time (a strand,
// or an io_context run by one thread), a thread pool's refused by its type, any other with std::logic_error.
template <class T, class Executor>
requires kMayRunOneHandlerAtATime<Executor> boost::asio::awaitable<T, Executor> raising_on_cancel(
    boost::asio::awaitable<T, Executor> task, std::shared_ptr<std::atomic<bool>> raised) {
  const Executor executor = co_await boost::asio::this_coro::executor;
  require_one_handler_at_a_time(executor, "raising_on_cancel",
                                "the task and the cancellation handed on to it could run at once");
  auto out = std::make_shared<std::optional<T>>();
  auto storing = detail::store_into(std::move(task), out);
  co_await detail::await_raising_on_cancel(std::move(storing), std::move(raised));
  co_return std::move(**out);
}

}  // namespace zv::async
