/*
 * Turns engine chunks into calls on the protocol hooks of a derived converter, which queue the
 * events to send. With tools declared, answer text collects in held_ until it can no longer begin
 * tool markup, or until the end of the stream decides what it was. The outcome gathers in the
 * StreamLogGuard, which the closing events are worked out from. The calls belong in the order
 * open, handle_chunk for each chunk, close, then finish once the events are taken.
 */
#include "stream/converter.hpp"

#include <fmt/format.h>

#include "protocol/tool_markup.hpp"
#include "stream/stream_reader.hpp"
#include "util/text.hpp"

namespace zv::stream {

// ------------------------------------------------------------------------------------------- converter

Converter::Converter(ConverterInputs inputs, std::shared_ptr<const Clock> clock)
    : model_(std::move(inputs.model)),
      clock_(clock ? std::move(clock) : system_clock()),
      declared_tool_names_(std::move(inputs.declared_tool_names)),
      prefill_progress_(inputs.registration.prefill_progress()) {
  bool tools_declared = !declared_tool_names_.empty();
  // The guard takes output_started from the registration here, before the next statement moves the
  // registration out of inputs.
  guard_ = std::make_unique<StreamLogGuard>(
      clock_, inputs.context_window, inputs.start.value_or(clock_->now_monotonic()), std::move(inputs.on_finish),
      tools_declared, inputs.prompt_token_estimate, std::move(inputs.throughput), inputs.registration.output_started());
  registration_.emplace(std::move(inputs.registration));
  // An engaged held_, even an empty one, means text is being held back; a disengaged one means
  // text passes straight through.
  if (tools_declared) held_.emplace();
}

Converter::~Converter() {
  // The registration leaves the registry before the guard records the stream.
  registration_.reset();
  guard_.reset();
}

// True for an abort, a failure or an engine finish reason of "length". close sets the first two
// before the closing events ask.
bool Converter::ended_short() const {
  const auto& g = *guard_;
  return g.aborted || g.failure_text.has_value() || (g.engine_finish_reason && *g.engine_finish_reason == "length");
}

void Converter::open() { write_opening(); }

bool Converter::handle_chunk(const EngineChunk& chunk) {
  progress_step(chunk);
  bool content_sent = false;
  if (chunk.reasoning) {
    content_sent = true;
    guard_->note_output_tokens(1);
    on_reasoning(*chunk.reasoning);
  }
  if (!chunk.content.empty()) {
    if (!held_) {
      content_sent = true;
      guard_->note_output_tokens(1);
      on_text(chunk.content);
    } else {
      held_->append(chunk.content);
      ++held_chunks_;
      // The white space the held text starts with is walked over once, not again with every chunk.
      const std::string_view unseen = std::string_view(*held_).substr(held_blank_);
      // With chunks "  " and then "\n{" the count goes from 0 to 2 to 3, and the test below sees
      // "{". Once other text has begun, it no longer grows.
      held_blank_ += unseen.size() - util::trim_ws_start(unseen).size();
      // On the first text that rules out markup, everything held goes out in one piece, leading
      // white space included. Since held_ is then disengaged, later text is not held again.
      if (!protocol::is_plausible_tool_markup_prefix(std::string_view(*held_).substr(held_blank_))) {
        std::string piece = std::move(*held_);
        held_.reset();
        held_blank_ = 0;
        content_sent = true;
        // Output is counted as one token per chunk, so a piece held over three chunks adds 3 at
        // once.
        guard_->note_output_tokens(std::exchange(held_chunks_, 0));
        on_text(piece);
      }
    }
  }
  if (chunk.tool_calls && on_tool_calls(*chunk.tool_calls)) content_sent = true;
  if (chunk.finish_reason) guard_->engine_finish_reason = *chunk.finish_reason;
  usage_step(chunk);
  return content_sent;
}

void Converter::progress_step(const EngineChunk& chunk) {
  // Needs both counts as well as a shared counter to write to.
  if (!chunk.progress_processed || !chunk.progress_total || !prefill_progress_) return;
  // Packs the pair into one 64-bit value, processed in the upper half and total in the lower, so a
  // single store keeps them matched: 512 of 2048 is (512 << 32) | 2048. The mask keeps the total
  // out of the upper half.
  prefill_progress_->store((*chunk.progress_processed << 32) | (*chunk.progress_total & 0xFFFFFFFFull));
}

void Converter::usage_step(const EngineChunk& chunk) {
  if (!chunk.has_usage) return;
  auto& g = *guard_;
  // Figures are replaced, not added up, so the last chunk with usage decides.
  g.reported_prompt_tokens = chunk.prompt_tokens;
  g.reported_completion_tokens = chunk.completion_tokens;
  g.reported_cached_tokens = chunk.cached_tokens;
  if (reads_timings() && chunk.has_timings) g.timings = chunk.timings;
}

// Tries a tool call first, then unparsed markup, then plain text. The held state is cleared at the
// start, so a second call returns Nothing.
HeldResolution Converter::resolve_held_text() {
  HeldResolution result;
  if (!held_) return result;
  std::string text = std::move(*held_);
  held_.reset();
  held_blank_ = 0;
  std::uint64_t chunks = std::exchange(held_chunks_, 0);
  if (text.empty()) return result;
  // A recovered call sets the flag the closing events read. It adds no output tokens here, just as
  // tool-call entries add none in handle_chunk.
  if (auto call = protocol::json_text_as_tool_call(text, declared_tool_names_)) {
    guard_->tool_call_seen = true;
    result.kind = HeldResolution::Kind::ToolCall;
    // The arguments are dumped before the call is moved from.
    result.arguments = json::dump(call->input);
    result.call = std::move(*call);
    return result;
  }
  guard_->note_output_tokens(chunks);
  if (protocol::is_unparsed_tool_markup(text)) {
    result.kind = HeldResolution::Kind::Prose;
    // Only the prose after the markup is kept. It may be empty, so the converters check before
    // sending it.
    result.text = protocol::trailing_prose_after_tool_markup(text).value_or(std::string());
    return result;
  }
  result.kind = HeldResolution::Kind::Text;
  result.text = std::move(text);
  return result;
}

// The end state must be set before write_closing, which reads it. A failure without a text becomes
// "stream failed", so failure_text is set after every failure. An engine stop at "length" still
// counts as completed.
void Converter::close(EndKind kind, std::optional<std::string> failure_text) {
  auto& g = *guard_;
  if (kind == EndKind::Aborted) g.aborted = true;
  if (kind == EndKind::Failed) g.failure_text = failure_text.value_or("stream failed");
  g.completed = !g.failure_text && !g.aborted;
  write_closing();
}

// Unlike the destructor, this finishes the guard while the registration is still held.
void Converter::finish() {
  guard_->finish();
  registration_.reset();
}

std::unique_ptr<Converter> make_converter(protocol::ClientProtocol protocol, ConverterInputs inputs,
                                          std::shared_ptr<const Clock> clock) {
  switch (protocol) {
    case protocol::ClientProtocol::Anthropic: return make_anthropic_converter(std::move(inputs), std::move(clock));
    case protocol::ClientProtocol::OpenAiChat: return make_chat_converter(std::move(inputs), std::move(clock));
    case protocol::ClientProtocol::OpenAiResponses:
      return make_responses_converter(std::move(inputs), std::move(clock));
  }
  // Reached only for a value outside the enumerators.
  return nullptr;
}

std::string_view keepalive_event(protocol::ClientProtocol protocol) {
  if (protocol == protocol::ClientProtocol::Anthropic) return "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  // A line starting with a colon is a comment in server-sent events, so clients ignore it.
  return ": zorvane-keepalive\n\n";
}

}  // namespace zv::stream
