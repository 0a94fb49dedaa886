#pragma once
// Running admission coroutines on a private io_context against a manual clock.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "stream/prefill_witness.hpp"
#include "util/clock.hpp"

namespace zv::admission::testing {

namespace asio = boost::asio;

// Runs every handler that is ready, until none is left.
inline void settle(asio::io_context& io) {
  for (;;) {
    io.restart();
    if (io.poll() == 0) return;
  }
}

// The result of one spawned coroutine, once it has finished.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

template <class T>
std::shared_ptr<Outcome<T>> spawn(asio::io_context& io, asio::awaitable<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T value) {
    out->error = e;
    if (!e) out->value.emplace(std::move(value));
    out->done = true;
  });
  return out;
}

// A witness whose newest report the test sets.
class ScriptedWitness final : public stream::PrefillWitness {
 public:
  void set(std::optional<stream::PrefillProgressSample> sample) {
    std::lock_guard lock(mutex_);
    sample_ = sample;
  }
  std::optional<stream::PrefillProgressSample> latest() const override {
    std::lock_guard lock(mutex_);
    return sample_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<stream::PrefillProgressSample> sample_;
};

inline stream::PrefillProgressSample progress(std::uint64_t processed, bool completed = false,
                                              std::optional<std::uint64_t> request = 7) {
  return stream::PrefillProgressSample{
      .total_tokens = std::nullopt, .request_id = request, .processed_tokens = processed, .completed = completed};
}

}  // namespace zv::admission::testing
