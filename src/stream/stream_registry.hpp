#pragma once
// The gateway's one list of engine requests in flight, grouped by the model name each was dispatched under.
// A registration carries the stream's abort signal, its first-output flag and its prefill-progress cell, and
// leaves the list when it is dropped. The dashboard aborts streams by the name they were dispatched under; the
// counts and the prefill progress are found under every name of the model (claude alias, codex alias, native
// id), so a view that asks by one name also sees the streams a client started under another.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "stream/stream_registration.hpp"
#include "util/clock.hpp"

namespace zv::stream {

// Processed tokens in the high 32 bits, the prompt's total in the low 32 bits; 0 means nothing reported.
std::uint64_t pack_prefill_progress(std::uint64_t processed, std::uint64_t total);
std::pair<std::uint32_t, std::uint32_t> unpack_prefill_progress(std::uint64_t cell);

// A shared handle: copies act on one list.
class StreamRegistry {
 public:
  StreamRegistry();

  struct Registered {
    async::WatchReceiver<bool> cancel;
    StreamRegistration registration;
  };
  // `alias` is the name the request was dispatched under; `other_names` are the model's further names, which
  // the counts and progress queries answer to as well (never the aborts).
  Registered register_stream(const std::string& alias, std::vector<std::string> other_names = {});

  // True sent on every stream dispatched under `alias`; the count of streams signalled.
  std::size_t abort_all(const std::string& alias);
  // True sent on every stream in flight, whatever its name; the count signalled.
  std::size_t abort_everything();
  bool abort_one(const std::string& alias, std::uint64_t id);

  std::size_t active_count(const std::string& name) const;
  // The same once the streams that are ending have left the list: waits until none answers to `name`, at most `limit`
  // on `clock` (a stream whose engine was stopped leaves it a moment after the stop, once its reply is finished).
  // Throws operation_aborted when cancelled through asio.
  boost::asio::awaitable<std::size_t> active_count_once_ended(std::string name, std::shared_ptr<const Clock> clock,
                                                              std::chrono::nanoseconds limit) const;
  std::size_t active_model_count() const;
  std::size_t total_active_count() const;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> prefill_progress(const std::string& name) const;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> newest_prefill_progress() const;
  bool any_active_stream_is_prefilling() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace zv::stream
