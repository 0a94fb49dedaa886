#pragma once
// Work that must run to its end once begun, whatever happens to the caller that asked for it: a route that removes
// a model's files while it holds the model, whose client may hang up half-way.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "async/cancellation.hpp"

namespace zv::async {

// Runs `task` on `executor` to its end and gives back what it returns (or throws what it throws). A caller cancelled
// through asio meanwhile (its client hung up) stops waiting at once with operation_aborted; the task goes on and
// lets go of what it holds only when it ends.
template <typename T>
boost::asio::awaitable<T> shielded(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
    CancellationSignal done;
  };
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(executor, std::move(task), [outcome](std::exception_ptr failure, T value) {
    if (failure) {
      outcome->failure = failure;
    } else {
      outcome->value.emplace(std::move(value));
    }
    outcome->done.fire();
  });
  co_await outcome->done.wait();
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  co_return std::move(*outcome->value);
}

}  // namespace zv::async
