#pragma once
// Internal to src/async: suspending a coroutine until one of the primitives wakes it.
// Not for use outside the async sources (it pulls in Asio's coroutine machinery).
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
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
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([cancel = std::move(on_asio_cancel)](asio::cancellation_type) { cancel(); });
        }
        enqueue([shared, executor, slot]() mutable {
          asio::post(executor, [shared, slot]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move (*shared)();
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace zv::async::detail
