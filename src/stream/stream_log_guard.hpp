#pragma once
// The accounting and log guard of one streamed reply: what the engine reported (usage, timings, finish reason),
// how the stream ended, the throughput samples it feeds, and the one-shot finish action that hands the record
// to the log. A guard dropped without finish() records the stream as ended early. Only the stream's own task
// touches it; every instant comes from the clock it is given.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "stream/engine_timings.hpp"
#include "util/clock.hpp"

namespace zv::stream {

// Where the dashboard's rate samples go; the guard only feeds it. Each sample ends now, on the sink's clock.
class ThroughputSink {
 public:
  virtual ~ThroughputSink() = default;
  // Generated tokens over the time since the previous decode sample.
  virtual void record_decode_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) = 0;
  // The prompt estimate over the time from the request's start to its first output.
  virtual void record_prompt_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) = 0;
  // One finished request, with the engine-measured prefill (tokens, milliseconds) when known.
  virtual void record_completion(std::chrono::milliseconds elapsed,
                                 std::optional<std::pair<std::uint64_t, std::uint64_t>> prefill) {
    (void)elapsed;
    (void)prefill;
  }
  virtual void record_cache_hit(std::uint64_t cached, std::uint64_t uncached) {
    (void)cached;
    (void)uncached;
  }
};

// The finalizer's one-shot action: status word, summary text, whole milliseconds since the request's start,
// and the engine-reported input and output token counts.
using OnStreamFinish =
    std::function<void(std::string status, std::string summary, std::uint64_t elapsed_ms,
                       std::optional<std::uint64_t> input_tokens, std::optional<std::uint64_t> output_tokens)>;

inline constexpr const char* kStreamEndedEarly =
    "stream ended early (client disconnected or connection dropped before completion)";

// The failure text of a stream whose client stopped reading for `limit`, so that its connection was given up.
std::string client_stopped_reading_text(std::chrono::milliseconds limit);
// Whether a failure text says that the client ended the stream (it went away, or stopped reading): no fault of the
// model's.
bool ended_by_the_client(std::string_view failure_text);

class StreamLogGuard {
 public:
  // `start` is the request's start on the clock's monotonic time.
  StreamLogGuard(std::shared_ptr<const Clock> clock, std::uint64_t context_window,
                 std::chrono::steady_clock::time_point start, OnStreamFinish on_finish, bool tools_declared,
                 std::uint64_t prompt_token_estimate, std::shared_ptr<ThroughputSink> tracker,
                 std::shared_ptr<std::atomic<bool>> output_started);
  StreamLogGuard(const StreamLogGuard&) = delete;
  StreamLogGuard& operator=(const StreamLogGuard&) = delete;
  ~StreamLogGuard();

  std::optional<std::uint64_t> reported_prompt_tokens;
  std::optional<std::uint64_t> reported_completion_tokens;
  std::optional<std::uint64_t> reported_cached_tokens;
  EngineTimings timings;
  std::optional<std::string> failure_text;
  std::optional<std::string> engine_finish_reason;
  std::uint64_t context_window = 0;
  std::map<std::uint64_t, std::string> per_index_arguments;
  std::uint64_t prompt_token_estimate = 0;
  std::chrono::steady_clock::time_point start;
  bool tool_call_seen = false;
  bool tools_declared = false;
  bool aborted = false;
  bool completed = false;
  // The stream's model was stopped on purpose under it: `failure_text` is that action's note, no fault of the model.
  bool stopped_on_purpose = false;

  void note_output_tokens(std::uint64_t count);
  bool tool_call_cut_mid_arguments() const;
  void finish();

  // The status word finish() would report now.
  std::string status_word() const;
  std::string summary_text() const;

 private:
  void record(bool dropped);
  void take_prompt_sample();
  void flush_pending();
  std::chrono::milliseconds since(std::chrono::steady_clock::time_point instant) const;

  std::shared_ptr<const Clock> clock_;
  OnStreamFinish on_finish_;
  std::shared_ptr<ThroughputSink> tracker_;
  std::shared_ptr<std::atomic<bool>> output_started_;
  bool finished_ = false;
  bool prompt_sample_taken_ = false;
  std::uint64_t unsampled_tokens_ = 0;
  std::chrono::steady_clock::time_point last_flush_;
};

// Pieces of the per-request Live Log summary, shared by the streamed and the non-streamed replies.
// "{:.0}% of {} ctx", or "unknown ctx" without input tokens or a context window.
std::string ctx_piece(std::optional<std::uint64_t> input_tokens, std::uint64_t context_window);
// " (cached_tokens={})" when known, else empty.
std::string cached_piece(std::optional<std::uint64_t> cached_tokens);
// " · prompt_ms={} predicted_ms={} prompt_n={} predicted_n={}" ("?" for each unknown), empty when none is known.
std::string timings_piece(std::optional<double> prompt_ms, std::optional<double> predicted_ms,
                          std::optional<std::uint64_t> prompt_n, std::optional<std::uint64_t> predicted_n);
// " · draft={accepted}/{drafted} ({:.0}%)" when something was drafted, else empty.
std::string draft_piece(std::optional<std::uint64_t> draft_n, std::optional<std::uint64_t> accepted);

// True when the text parses as exactly one JSON value (white space around it allowed).
bool parses_as_one_json_value(std::string_view text);

}  // namespace zv::stream
