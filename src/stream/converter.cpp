#include "stream/converter.hpp"

#include <fmt/format.h>

#include "protocol/content.hpp"
#include "stream/stream_reader.hpp"

namespace zv::stream {
namespace {

using json::Value;

const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> non_negative_integer(const Value* value) {
  if (value && value->is_number_unsigned()) return value->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<double> number_as_double(const Value* value) {
  if (value && value->is_number()) return value->get<double>();
  return std::nullopt;
}

std::uint64_t elapsed_ms(MonoClock::time_point since) {
  auto d = MonoClock::now() - since;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

constexpr auto kSampleEvery = std::chrono::milliseconds(500);

}  // namespace

// ------------------------------------------------------------------------------------------- log guard

StreamLogGuard::StreamLogGuard(std::uint64_t context_window_, MonoClock::time_point start_, OnStreamFinish on_finish,
                               bool tools_declared_, std::uint64_t prompt_token_estimate_,
                               std::shared_ptr<throughput_tracker::ThroughputTracker> tracker,
                               std::shared_ptr<std::atomic<bool>> output_started)
    : context_window(context_window_),
      prompt_token_estimate(prompt_token_estimate_),
      start(start_),
      tools_declared(tools_declared_),
      on_finish_(std::move(on_finish)),
      tracker_(std::move(tracker)),
      output_started_(std::move(output_started)) {}

StreamLogGuard::~StreamLogGuard() {
  if (!finished_) record(true);
}

void StreamLogGuard::note_output_tokens(std::uint64_t count) {
  if (count == 0) return;
  if (output_started_) output_started_->store(true);
  auto now = MonoClock::now();
  if (!prompt_sample_taken_) {
    prompt_sample_taken_ = true;
    if (tracker_)
      tracker_->record_prompt_sample(prompt_token_estimate,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(now - start));
  }
  unsampled_tokens_ += count;
  if (!last_sample_) last_sample_ = now;
  if (tracker_ && now - *last_sample_ >= kSampleEvery) {
    tracker_->record_decode_sample(unsampled_tokens_,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_sample_));
    unsampled_tokens_ = 0;
    last_sample_ = now;
  }
}

bool parses_as_one_json_value(std::string_view text) { return json::parse(text).ok(); }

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
    tracker_->record_decode_sample(
        unsampled_tokens_, std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - *last_sample_));
    unsampled_tokens_ = 0;
  }
  if (tracker_ && !prompt_sample_taken_) {
    prompt_sample_taken_ = true;
    tracker_->record_prompt_sample(prompt_token_estimate,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - start));
  }
  if (!on_finish_) return;
  auto action = std::exchange(on_finish_, nullptr);
  action(status_word(), summary_text(), elapsed_ms(start), reported_prompt_tokens, reported_completion_tokens);
}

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

std::uint64_t tool_call_index(const Value& entry) { return non_negative_integer(member(entry, "index")).value_or(0); }

const std::string* tool_call_name(const Value& entry) {
  const Value* function = member(entry, "function");
  const Value* name = function ? member(*function, "name") : nullptr;
  return name && name->is_string() ? &name->get_ref<const std::string&>() : nullptr;
}

const std::string* tool_call_arguments(const Value& entry) {
  const Value* function = member(entry, "function");
  const Value* arguments = function ? member(*function, "arguments") : nullptr;
  return arguments && arguments->is_string() ? &arguments->get_ref<const std::string&>() : nullptr;
}

const std::string* tool_call_id(const Value& entry) {
  const Value* id = member(entry, "id");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return nullptr;
  return &id->get_ref<const std::string&>();
}

// ------------------------------------------------------------------------------------------- converter

Converter::Converter(ConverterInputs inputs)
    : model_(std::move(inputs.model)),
      declared_tool_names_(std::move(inputs.declared_tool_names)),
      wall_clock_(std::move(inputs.wall_clock)),
      prefill_progress_(inputs.registration.prefill_progress()) {
  bool tools_declared = !declared_tool_names_.empty();
  guard_ = std::make_unique<StreamLogGuard>(inputs.context_window, inputs.start, std::move(inputs.on_finish),
                                            tools_declared, inputs.prompt_token_estimate, std::move(inputs.throughput),
                                            inputs.registration.output_started());
  registration_.emplace(std::move(inputs.registration));
  if (tools_declared) held_.emplace();
}

Converter::~Converter() {
  // The registration leaves the registry before the guard records the stream.
  registration_.reset();
  guard_.reset();
}

std::chrono::system_clock::time_point Converter::wall_now() const {
  return wall_clock_ ? wall_clock_() : std::chrono::system_clock::now();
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
  auto processed = non_negative_integer(member(*progress, "processed"));
  auto total = non_negative_integer(member(*progress, "total"));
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
  g.reported_prompt_tokens = non_negative_integer(member(*usage, "prompt_tokens"));
  g.reported_completion_tokens = non_negative_integer(member(*usage, "completion_tokens"));
  const Value* details = member(*usage, "prompt_tokens_details");
  g.reported_cached_tokens = details ? non_negative_integer(member(*details, "cached_tokens")) : std::nullopt;
  if (!reads_timings()) return;
  const Value* timings = member(chunk, "timings");
  if (!timings) return;
  g.prompt_ms = number_as_double(member(*timings, "prompt_ms"));
  g.predicted_ms = number_as_double(member(*timings, "predicted_ms"));
  g.prompt_n = non_negative_integer(member(*timings, "prompt_n"));
  g.predicted_n = non_negative_integer(member(*timings, "predicted_n"));
  g.draft_n = non_negative_integer(member(*timings, "draft_n"));
  g.draft_n_accepted = non_negative_integer(member(*timings, "draft_n_accepted"));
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

std::unique_ptr<Converter> make_converter(protocol::ClientProtocol protocol, ConverterInputs inputs) {
  switch (protocol) {
    case protocol::ClientProtocol::Anthropic: return make_anthropic_converter(std::move(inputs));
    case protocol::ClientProtocol::OpenAiChat: return make_chat_converter(std::move(inputs));
    case protocol::ClientProtocol::OpenAiResponses: return make_responses_converter(std::move(inputs));
  }
  return nullptr;
}

std::string_view keepalive_event(protocol::ClientProtocol protocol) {
  if (protocol == protocol::ClientProtocol::Anthropic) return "event: ping\ndata: {\"type\":\"ping\"}\n\n";
  return ": zorvane-keepalive\n\n";
}

}  // namespace zv::stream
