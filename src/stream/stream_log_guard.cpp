/*
 * Gathers what one stream did and turns it into one log record and a set of throughput samples.
 * While the stream runs, token counts arrive through note_output_tokens(), and other code sets the
 * failure, abort and usage fields directly. Both endings, finish() and destruction without it,
 * lead to record(), which flushes the last samples, derives status and summary from those fields
 * and then calls the finish callback. The fields must therefore hold their final values before
 * either ending.
 */
#include "stream/stream_log_guard.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "json/json.hpp"
#include "util/text.hpp"

namespace zv::stream {
namespace {

// Shortest span covered by a sample taken while streaming; tokens arriving sooner pile up for the
// next one. The flush at the end ignores it.
constexpr auto kSampleEvery = std::chrono::milliseconds(500);

std::string or_unknown(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "?"; }
std::string or_unknown(const std::optional<double>& v) { return v ? fmt::format("{:.1f}", *v) : "?"; }

}  // namespace

bool parses_as_one_json_value(std::string_view text) { return json::parse(text).ok(); }

namespace {
// Shared by the writer and the recognizer of this text, so a change of wording here keeps
// ended_by_the_client() matching.
constexpr std::string_view kStoppedReadingLead = "stream ended early (the client stopped reading for ";
}

std::string client_stopped_reading_text(std::chrono::milliseconds limit) {
  return fmt::format("{}{} \u2014 the gateway closed its connection before completion)", kStoppedReadingLead,
                     util::debug_duration(limit));
}

// Searches anywhere in the text, so a failure already wrapped by summary_text() is still
// recognized.
bool ended_by_the_client(std::string_view failure_text) {
  return failure_text.find(kStreamEndedEarly) != std::string_view::npos ||
         failure_text.find(kStoppedReadingLead) != std::string_view::npos;
}

// 2048 tokens in a window of 8192 give "25% of 8192 ctx". A zero window counts as unknown, which
// also avoids dividing by it.
std::string ctx_piece(std::optional<std::uint64_t> input_tokens, std::uint64_t context_window) {
  if (!input_tokens || context_window == 0) return "unknown ctx";
  const double pct = static_cast<double>(*input_tokens) / static_cast<double>(context_window) * 100.0;
  return fmt::format("{:.0f}% of {} ctx", pct, context_window);
}

std::string cached_piece(std::optional<std::uint64_t> cached_tokens) {
  return cached_tokens ? fmt::format(" (cached_tokens={})", *cached_tokens) : std::string();
}

// One known value is enough to print all four, the others as "?"; with none known the piece
// vanishes from the summary.
std::string timings_piece(std::optional<double> prompt_ms, std::optional<double> predicted_ms,
                          std::optional<std::uint64_t> prompt_n, std::optional<std::uint64_t> predicted_n) {
  if (!prompt_ms && !predicted_ms && !prompt_n && !predicted_n) return {};
  return fmt::format(" · prompt_ms={} predicted_ms={} prompt_n={} predicted_n={}", or_unknown(prompt_ms),
                     or_unknown(predicted_ms), or_unknown(prompt_n), or_unknown(predicted_n));
}

// 30 accepted of 40 drafted give "draft=30/40 (75%)"; zero drafted tokens would make the
// percentage a division by zero.
std::string draft_piece(std::optional<std::uint64_t> draft_n, std::optional<std::uint64_t> accepted) {
  if (!draft_n || !accepted || *draft_n == 0) return {};
  const double pct = static_cast<double>(*accepted) / static_cast<double>(*draft_n) * 100.0;
  return fmt::format(" · draft={}/{} ({:.0f}%)", *accepted, *draft_n, pct);
}

StreamLogGuard::StreamLogGuard(std::shared_ptr<const Clock> clock, std::uint64_t context_window_,
                               std::chrono::steady_clock::time_point start_, OnStreamFinish on_finish,
                               bool tools_declared_, std::uint64_t prompt_token_estimate_,
                               std::shared_ptr<ThroughputSink> tracker,
                               std::shared_ptr<std::atomic<bool>> output_started)
    : context_window(context_window_),
      prompt_token_estimate(prompt_token_estimate_),
      start(start_),
      tools_declared(tools_declared_),
      clock_(clock ? std::move(clock) : system_clock()),
      on_finish_(std::move(on_finish)),
      tracker_(std::move(tracker)),
      output_started_(std::move(output_started)),
      last_flush_(start_) {}

// Destruction without finish() counts as a dropped stream. The driver relies on this when the
// client leaves: it resets the converter instead of finishing.
StreamLogGuard::~StreamLogGuard() {
  if (!finished_) record(true);
}

std::chrono::milliseconds StreamLogGuard::since(std::chrono::steady_clock::time_point instant) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now_monotonic() - instant);
}

// Taken at the first counted output, so the time since start approximates prompt processing. A
// stream without output gets its sample from record() instead.
void StreamLogGuard::take_prompt_sample() {
  if (prompt_sample_taken_ || !tracker_ || prompt_token_estimate == 0) return;
  prompt_sample_taken_ = true;
  tracker_->record_prompt_sample(prompt_token_estimate, since(start));
}

// last_flush_ moves only when a sample is sent, so consecutive samples cover adjoining spans of
// time. Without a tracker the count is just discarded.
void StreamLogGuard::flush_pending() {
  if (unsampled_tokens_ == 0) return;
  if (tracker_) {
    const auto now = clock_->now_monotonic();
    tracker_->record_decode_sample(unsampled_tokens_,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(now - last_flush_));
    last_flush_ = now;
  }
  unsampled_tokens_ = 0;
}

// The output_started_ flag is raised even when there is no tracker. A count of zero adds nothing
// but can still flush tokens that have waited long enough.
void StreamLogGuard::note_output_tokens(std::uint64_t count) {
  if (count > 0) {
    if (output_started_) output_started_->store(true);
    if (!tracker_) return;
    take_prompt_sample();
  } else if (!tracker_) {
    return;
  }
  // Saturates instead of wrapping: comparing with the room left keeps the check itself from
  // overflowing.
  unsampled_tokens_ = count > std::numeric_limits<std::uint64_t>::max() - unsampled_tokens_
                          ? std::numeric_limits<std::uint64_t>::max()
                          : unsampled_tokens_ + count;
  // With the last flush at 0 ms, 20 tokens at 200 ms stay pending, and 30 more at 600 ms go out as
  // one sample of 50 tokens over 600 ms.
  if (unsampled_tokens_ == 0 || clock_->now_monotonic() - last_flush_ < kSampleEvery) return;
  flush_pending();
}

// One unparsable argument text is enough; with no arguments collected the answer is false.
bool StreamLogGuard::tool_call_cut_mid_arguments() const {
  for (const auto& [index, text] : per_index_arguments) {
    if (!parses_as_one_json_value(text)) return true;
  }
  return false;
}

// The order sets precedence: an abort hides a failure, and a failure hides the length limit.
// summary_text() tests in the same order, so word and text agree.
std::string StreamLogGuard::status_word() const {
  if (aborted) return "aborted";
  if (failure_text) return stopped_on_purpose ? "warn" : "error";
  if (engine_finish_reason && *engine_finish_reason == "length") return "warn";
  return "ok";
}

std::string StreamLogGuard::summary_text() const {
  // Unreported counts print as 0 here, while ctx_piece() still gets the optional and says "unknown
  // ctx".
  const std::uint64_t in = reported_prompt_tokens.value_or(0);
  const std::uint64_t out = reported_completion_tokens.value_or(0);
  const std::string ctx = ctx_piece(reported_prompt_tokens, context_window);
  if (aborted) {
    return fmt::format("stream aborted via kill switch — response truncated ({} in / {} out tokens so far, {})", in,
                       out, ctx);
  }
  if (failure_text) return fmt::format("{} (partial stream returned)", *failure_text);
  std::string tail = cached_piece(reported_cached_tokens) +
                     timings_piece(timings.prompt_ms, timings.predicted_ms, timings.prompt_n, timings.predicted_n) +
                     draft_piece(timings.draft_n, timings.draft_n_accepted);
  if (tools_declared) tail += tool_call_seen ? " · tools:called" : " · tools:offered-none-called";
  if (engine_finish_reason && *engine_finish_reason == "length") {
    const char* suffix = tool_call_seen && !tool_call_cut_mid_arguments()
                             ? " AFTER a complete tool call (case B — the client's loop survives; unfinished "
                               "assistant text was lost, not the work)"
                             : "";
    return fmt::format("response cut at the output-token limit{} — {} in / {} out tokens{} ({})", suffix, in, out, tail,
                       ctx);
  }
  return fmt::format("{} in / {} out tokens{} ({})", in, out, tail, ctx);
}

void StreamLogGuard::finish() {
  if (finished_) return;
  record(false);
}

void StreamLogGuard::record(bool dropped) {
  // Set before anything else, so if a later step throws out of finish(), the destructor does not
  // record a second time.
  finished_ = true;
  take_prompt_sample();
  flush_pending();
  if (tracker_ && on_finish_) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> prefill;
    const auto& t = timings;
    // Prefill figures are passed on only when both are present and above zero; 12.6 ms is rounded
    // to 13.
    if (t.prompt_n && *t.prompt_n > 0 && t.prompt_ms && *t.prompt_ms > 0) {
      prefill.emplace(*t.prompt_n, static_cast<std::uint64_t>(std::llround(*t.prompt_ms)));
    }
    tracker_->record_completion(since(start), prefill);
    if (reported_cached_tokens && reported_prompt_tokens) {
      const std::uint64_t cached = *reported_cached_tokens;
      // 1000 prompt tokens with 800 cached give 800 and 200. A cached count above the prompt count
      // gives 0, as the unsigned subtraction would wrap.
      tracker_->record_cache_hit(cached, *reported_prompt_tokens > cached ? *reported_prompt_tokens - cached : 0);
    }
  }
  // Must come before status_word() and summary_text(), which read failure_text. A reason already
  // set, such as the client having stopped reading, is kept.
  if (dropped && !failure_text && !completed) failure_text = kStreamEndedEarly;
  if (!on_finish_) return;
  // Moved out before the call, so the guard no longer holds the callback while it runs.
  auto action = std::exchange(on_finish_, nullptr);
  // Negative when start lies ahead of the clock; clamped to 0 below, since the unsigned cast would
  // turn it into a huge duration.
  const auto elapsed = since(start).count();
  action(status_word(), summary_text(), elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed), reported_prompt_tokens,
         reported_completion_tokens);
}

}  // namespace zv::stream
