#include "stream/stream_log_guard.hpp"

#include <fmt/format.h>

#include "json/json.hpp"

namespace zv::stream {
namespace {

constexpr auto kSampleEvery = std::chrono::milliseconds(500);

}  // namespace

bool parses_as_one_json_value(std::string_view text) { return json::parse(text).ok(); }

StreamLogGuard::StreamLogGuard(std::shared_ptr<const Clock> clock, std::uint64_t context_window_,
                               std::chrono::steady_clock::time_point start_, OnStreamFinish on_finish,
                               bool tools_declared_, std::uint64_t prompt_token_estimate_,
                               std::shared_ptr<ThroughputTracker> tracker,
                               std::shared_ptr<std::atomic<bool>> output_started)
    : context_window(context_window_),
      prompt_token_estimate(prompt_token_estimate_),
      start(start_),
      tools_declared(tools_declared_),
      clock_(clock ? std::move(clock) : system_clock()),
      on_finish_(std::move(on_finish)),
      tracker_(std::move(tracker)),
      output_started_(std::move(output_started)) {}

StreamLogGuard::~StreamLogGuard() {
  if (!finished_) record(true);
}

std::chrono::milliseconds StreamLogGuard::since(std::chrono::steady_clock::time_point instant) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now_monotonic() - instant);
}

void StreamLogGuard::note_output_tokens(std::uint64_t count) {
  if (count == 0) return;
  if (output_started_) output_started_->store(true);
  const auto now = clock_->now_monotonic();
  if (!prompt_sample_taken_) {
    prompt_sample_taken_ = true;
    if (tracker_) tracker_->record_prompt_sample(prompt_token_estimate, since(start));
  }
  unsampled_tokens_ += count;
  if (!last_sample_) last_sample_ = now;
  if (tracker_ && now - *last_sample_ >= kSampleEvery) {
    tracker_->record_decode_sample(unsampled_tokens_, since(*last_sample_));
    unsampled_tokens_ = 0;
    last_sample_ = now;
  }
}

bool StreamLogGuard::tool_call_cut_mid_arguments() const {
  for (const auto& [index, text] : per_index_arguments) {
    if (!parses_as_one_json_value(text)) return true;
  }
  return false;
}

std::string StreamLogGuard::status_word() const {
  if (aborted) return "aborted";
  if (failure_text) return "error";
  if (engine_finish_reason && *engine_finish_reason == "length") return "warn";
  return "ok";
}

std::string StreamLogGuard::summary_text() const {
  std::string out =
      fmt::format("{} in / {} out tokens", reported_prompt_tokens.value_or(0), reported_completion_tokens.value_or(0));
  if (context_window == 0 || !reported_prompt_tokens) {
    out += ", unknown ctx";
  } else {
    out += fmt::format(", {}% of {} ctx", *reported_prompt_tokens * 100 / context_window, context_window);
  }
  if (reported_cached_tokens) out += fmt::format(", {} cached", *reported_cached_tokens);
  if (tools_declared) out += tool_call_seen ? ", tool call" : ", tools declared";
  if (aborted) out += ", aborted by the kill switch";
  if (failure_text) out += ", " + *failure_text;
  if (engine_finish_reason && *engine_finish_reason == "length") out += ", hit the output token limit";
  return out;
}

void StreamLogGuard::finish() {
  if (finished_) return;
  record(false);
}

void StreamLogGuard::record(bool dropped) {
  finished_ = true;
  if (dropped && !failure_text && !completed) failure_text = kStreamEndedEarly;
  if (tracker_ && unsampled_tokens_ > 0 && last_sample_) {
    tracker_->record_decode_sample(unsampled_tokens_, since(*last_sample_));
    unsampled_tokens_ = 0;
  }
  if (tracker_ && !prompt_sample_taken_) {
    prompt_sample_taken_ = true;
    tracker_->record_prompt_sample(prompt_token_estimate, since(start));
  }
  if (!on_finish_) return;
  auto action = std::exchange(on_finish_, nullptr);
  const auto elapsed = since(start).count();
  action(status_word(), summary_text(), elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed), reported_prompt_tokens,
         reported_completion_tokens);
}

}  // namespace zv::stream
