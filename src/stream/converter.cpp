#include "stream/converter.hpp"

#include <fmt/format.h>

#include "protocol/content.hpp"
#include "protocol/tool_markup.hpp"
#include "stream/stream_reader.hpp"

namespace zv::stream {
namespace {

using json::Value;
using protocol::engine_count;  // a non-negative integer, else nothing
using protocol::content_block::member;
using protocol::content_block::string_member;

std::optional<double> number_as_double(const Value* value) {
  if (value && value->is_number()) return value->get<double>();
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------------------------------- chunk reading

ChunkIntake chunk_intake(const Value& chunk) {
  ChunkIntake intake;
  const Value* choices = member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return intake;
  intake.choice = &(*choices)[0];
  const Value* delta = member(*intake.choice, "delta");
  if (!delta || !delta->is_object()) return intake;
  intake.delta = delta;
  intake.content = protocol::content_value_to_text(member(*delta, "content"));
  const Value* reasoning = member(*delta, "reasoning_content");
  if (reasoning && reasoning->is_string() && !reasoning->get_ref<const std::string&>().empty())
    intake.reasoning = reasoning->get<std::string>();
  const Value* calls = member(*delta, "tool_calls");
  if (calls && calls->is_array()) intake.tool_calls = calls;
  return intake;
}

std::uint64_t tool_call_index(const Value& entry) { return engine_count(member(entry, "index")).value_or(0); }

const std::string* tool_call_name(const Value& entry) {
  const Value* function = member(entry, "function");
  return function ? string_member(*function, "name") : nullptr;
}

const std::string* tool_call_arguments(const Value& entry) {
  const Value* function = member(entry, "function");
  return function ? string_member(*function, "arguments") : nullptr;
}

const std::string* tool_call_id(const Value& entry) {
  const std::string* id = string_member(entry, "id");
  return id && !id->empty() ? id : nullptr;
}

// ------------------------------------------------------------------------------------------- converter

Converter::Converter(ConverterInputs inputs, std::shared_ptr<const Clock> clock)
    : model_(std::move(inputs.model)),
      clock_(clock ? std::move(clock) : system_clock()),
      declared_tool_names_(std::move(inputs.declared_tool_names)),
      prefill_progress_(inputs.registration.prefill_progress()) {
  bool tools_declared = !declared_tool_names_.empty();
  guard_ = std::make_unique<StreamLogGuard>(
      clock_, inputs.context_window, inputs.start.value_or(clock_->now_monotonic()), std::move(inputs.on_finish),
      tools_declared, inputs.prompt_token_estimate, std::move(inputs.throughput), inputs.registration.output_started());
  registration_.emplace(std::move(inputs.registration));
  if (tools_declared) held_.emplace();
}

Converter::~Converter() {
  // The registration leaves the registry before the guard records the stream.
  registration_.reset();
  guard_.reset();
}

bool Converter::ended_short() const {
  const auto& g = *guard_;
  return g.aborted || g.failure_text.has_value() || (g.engine_finish_reason && *g.engine_finish_reason == "length");
}

void Converter::open() { write_opening(); }

bool Converter::handle_chunk(const Value& chunk) {
  progress_step(chunk);
  ChunkIntake intake = chunk_intake(chunk);
  bool content_sent = false;
  if (intake.reasoning) {
    content_sent = true;
    guard_->note_output_tokens(1);
    on_reasoning(*intake.reasoning);
  }
  if (!intake.content.empty()) {
    if (!held_) {
      content_sent = true;
      guard_->note_output_tokens(1);
      on_text(std::move(intake.content));
    } else {
      held_->append(intake.content);
      ++held_chunks_;
      if (!protocol::is_plausible_tool_markup_prefix(*held_)) {
        std::string piece = std::move(*held_);
        held_.reset();
        content_sent = true;
        guard_->note_output_tokens(std::exchange(held_chunks_, 0));
        on_text(std::move(piece));
      }
    }
  }
  if (intake.tool_calls && on_tool_calls(*intake.tool_calls)) content_sent = true;
  finish_reason_step(intake);
  usage_step(chunk);
  return content_sent;
}

void Converter::progress_step(const Value& chunk) {
  const Value* progress = member(chunk, "prompt_progress");
  if (!progress || !progress->is_object()) return;
  auto processed = engine_count(member(*progress, "processed"));
  auto total = engine_count(member(*progress, "total"));
  if (!processed || !total || !prefill_progress_) return;
  prefill_progress_->store((*processed << 32) | (*total & 0xFFFFFFFFull));
}

void Converter::finish_reason_step(const ChunkIntake& intake) {
  if (!intake.choice) return;
  const Value* reason = member(*intake.choice, "finish_reason");
  if (reason && reason->is_string()) guard_->engine_finish_reason = reason->get<std::string>();
}

void Converter::usage_step(const Value& chunk) {
  const Value* usage = member(chunk, "usage");
  if (!usage || usage->is_null()) return;
  auto& g = *guard_;
  g.reported_prompt_tokens = engine_count(member(*usage, "prompt_tokens"));
  g.reported_completion_tokens = engine_count(member(*usage, "completion_tokens"));
  const Value* details = member(*usage, "prompt_tokens_details");
  g.reported_cached_tokens = details ? engine_count(member(*details, "cached_tokens")) : std::nullopt;
  if (!reads_timings()) return;
  const Value* timings = member(chunk, "timings");
  if (!timings) return;
  g.prompt_ms = number_as_double(member(*timings, "prompt_ms"));
  g.predicted_ms = number_as_double(member(*timings, "predicted_ms"));
  g.prompt_n = engine_count(member(*timings, "prompt_n"));
  g.predicted_n = engine_count(member(*timings, "predicted_n"));
  g.draft_n = engine_count(member(*timings, "draft_n"));
  g.draft_n_accepted = engine_count(member(*timings, "draft_n_accepted"));
}

HeldResolution Converter::resolve_held_text() {
  HeldResolution result;
  if (!held_) return result;
  std::string text = std::move(*held_);
  held_.reset();
  std::uint64_t chunks = std::exchange(held_chunks_, 0);
  if (text.empty()) return result;
  if (auto call = protocol::json_text_as_tool_call(text, declared_tool_names_)) {
    guard_->tool_call_seen = true;
    result.kind = HeldResolution::Kind::ToolCall;
    result.arguments = json::dump(call->input);
    result.call = std::move(*call);
    return result;
  }
  guard_->note_output_tokens(chunks);
  if (protocol::is_unparsed_tool_markup(text)) {
    result.kind = HeldResolution::Kind::Prose;
    result.text = protocol::trailing_prose_after_tool_markup(text).value_or(std::string());
    return result;
  }
  result.kind = HeldResolution::Kind::Text;
  result.text = std::move(text);
  return result;
}

void Converter::close(EndKind kind, std::optional<std::string> failure_text) {
  auto& g = *guard_;
  if (kind == EndKind::Aborted) g.aborted = true;
  if (kind == EndKind::Failed) g.failure_text = failure_text.value_or("stream failed");
  g.completed = !g.failure_text && !g.aborted;
  write_closing();
}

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
  return nullptr;
}

std::string_view keepalive_event(protocol::ClientProtocol protocol) {
  if (protocol == protocol::ClientProtocol::Anthropic) return "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  return ": zorvane-keepalive\n\n";
}

}  // namespace zv::stream
