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

#include "util/clock.hpp"

namespace zv::stream {

// Where the dashboard's rate samples go; the guard only feeds it.
class ThroughputTracker {
 public:
  virtual ~ThroughputTracker() = default;
  virtual void record_decode_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) = 0;
  virtual void record_prompt_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) = 0;
};

// The finalizer's one-shot action: status word, summary text, whole milliseconds since the request's start,
// and the engine-reported input and output token counts.
using OnStreamFinish =
    std::function<void(std::string status, std::string summary, std::uint64_t elapsed_ms,
                       std::optional<std::uint64_t> input_tokens, std::optional<std::uint64_t> output_tokens)>;

inline constexpr const char* kStreamEndedEarly =
    "stream ended early (client disconnected or connection dropped before completion)";

class StreamLogGuard {
 public:
  // `start` is the request's start on the clock's monotonic time.
  StreamLogGuard(std::shared_ptr<const Clock> clock, std::uint64_t context_window,
                 std::chrono::steady_clock::time_point start, OnStreamFinish on_finish, bool tools_declared,
                 std::uint64_t prompt_token_estimate, std::shared_ptr<ThroughputTracker> tracker,
                 std::shared_ptr<std::atomic<bool>> output_started);
  StreamLogGuard(const StreamLogGuard&) = delete;
  StreamLogGuard& operator=(const StreamLogGuard&) = delete;
  ~StreamLogGuard();

  std::optional<std::uint64_t> reported_prompt_tokens;
  std::optional<std::uint64_t> reported_completion_tokens;
  std::optional<std::uint64_t> reported_cached_tokens;
  std::optional<double> prompt_ms;
  std::optional<double> predicted_ms;
  std::optional<std::uint64_t> prompt_n;
  std::optional<std::uint64_t> predicted_n;
  std::optional<std::uint64_t> draft_n;
  std::optional<std::uint64_t> draft_n_accepted;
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

  void note_output_tokens(std::uint64_t count);
  bool tool_call_cut_mid_arguments() const;
  void finish();

  // The status word finish() would report now.
  std::string status_word() const;
  std::string summary_text() const;

 private:
  void record(bool dropped);
  std::chrono::milliseconds since(std::chrono::steady_clock::time_point instant) const;

  std::shared_ptr<const Clock> clock_;
  OnStreamFinish on_finish_;
  std::shared_ptr<ThroughputTracker> tracker_;
  std::shared_ptr<std::atomic<bool>> output_started_;
  bool finished_ = false;
  bool prompt_sample_taken_ = false;
  std::uint64_t unsampled_tokens_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_sample_;
};

// True when the text parses as exactly one JSON value (white space around it allowed).
bool parses_as_one_json_value(std::string_view text);

}  // namespace zv::stream
