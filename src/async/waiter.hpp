#pragma once
// Internal to src/async: suspending a coroutine until one of the primitives wakes it.
// Not for use outside the async sources (it pulls in Asio's coroutine machinery).
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace zv::async::detail {

namespace asio = boost::asio;

// One suspended coroutine. `state` and `resume` are guarded by the owning primitive's mutex; `resume` is
// called at most once, after that mutex is released, and continues the coroutine on its own executor.
struct Waiter {
  enum class State { pending, queued, woken, cancelled };
  State state = State::pending;
  std::function<void()> resume;
  std::uint64_t value = 0;  // what the primitive hands over with the wake-up (e.g. a version)
};

// A suspended coroutine's handler and the executor it resumes on. The thread that wakes the coroutine is often
// outside its context, which may finish (and a test's private context be destroyed) as soon as the coroutine has
// run: the wake-up takes the executor out, counts as the context's work while it posts, and keeps no copy of it.
template <class Handler, class Executor>
struct Resumption {
  Handler handler;
  std::optional<Executor> executor;
};

// Suspends the calling coroutine. Once it is suspended, `enqueue(resume)` runs: it must either keep
// `resume` and call it later exactly once, or call it at once. `on_asio_cancel` runs (on the thread that
// emits the cancellation) when the coroutine is cancelled through asio's per-operation cancellation while
// suspended; it must wake the waiter unless it was already woken.
// (Deliberately not a coroutine itself: it hands the initiation straight to Asio.)
inline asio::awaitable<void> suspend(std::function<void(std::function<void()>)> enqueue,
                                     std::function<void()> on_asio_cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [enqueue = std::move(enqueue), on_asio_cancel = std::move(on_asio_cancel)](auto handler) mutable {
        using Handler = std::decay_t<decltype(handler)>;
        using Executor = asio::associated_executor_t<Handler>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        Executor executor = asio::get_associated_executor(handler);
        auto resumption = std::make_shared<Resumption<Handler, Executor>>(
            Resumption<Handler, Executor>{std::move(handler), std::move(executor)});
        if (slot.is_connected()) {
          slot.assign([cancel = std::move(on_asio_cancel)](asio::cancellation_type) { cancel(); });
        }
        enqueue([resumption, slot]() mutable {
          if (!resumption->executor) return;
          auto busy = asio::prefer(*resumption->executor, asio::execution::outstanding_work.tracked);
          resumption->executor.reset();
          asio::post(busy, [resumption, slot]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(resumption->handler)();
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace zv::async::detail
