// The Anthropic Messages event stream: numbered thinking, text and tool_use content blocks, at most one open
// at a time, closed by message_delta (with the stop reason and usage) and message_stop, or by an error event.

#include <map>

#include "protocol/content.hpp"
#include "protocol/error_body.hpp"
#include "stream/converter.hpp"
#include "stream/stream_reader.hpp"

namespace zv::stream {
namespace {

using json::Value;

// Deltas carry no block of their own: each lands in the block that open_ and block_index_
// describe, so every hook first makes sure the right kind is open. Starting a block stops the one
// before it, and a stopped block is not resumed: reasoning, text, then reasoning again gives
// blocks 0, 1 and 2.
class AnthropicConverter final : public Converter {
 public:
  using Converter::Converter;

 private:
  enum class Block { None, Text, Thinking, ToolUse };

  // What a tool index was first announced with, kept so that a block started again for that index
  // repeats the same id and name.
  struct Identity {
    std::string id;
    std::string name;
  };

  // Goes out before any usage is known, so both token counts are 0 here; write_closing sends the
  // real ones in message_delta.
  void write_opening() override {
    message_id_ = protocol::new_prefixed_id("msg_");
    Value message = Value::object();
    message["content"] = Value::array();
    message["id"] = message_id_;
    message["model"] = model_;
    message["role"] = "assistant";
    message["stop_reason"] = nullptr;
    message["stop_sequence"] = nullptr;
    message["type"] = "message";
    message["usage"] = Value{{"input_tokens", 0}, {"output_tokens", 0}};
    emit(sse_event("message_start", Value{{"message", std::move(message)}, {"type", "message_start"}}));
  }

  void on_reasoning(const std::string& fragment) override {
    if (open_ != Block::Thinking) start_block(Block::Thinking, Value{{"thinking", ""}, {"type", "thinking"}});
    write_delta("thinking", fragment, "thinking_delta");
  }

  void on_text(std::string_view piece) override {
    if (open_ != Block::Text) start_text_block();
    write_delta("text", piece, "text_delta");
  }

  // Returns true only when argument text went out. An entry that merely starts a block emits an
  // event but does not count as generated content in handle_chunk.
  bool on_tool_calls(const std::vector<ToolCallDelta>& entries) override {
    bool sent = false;
    for (const ToolCallDelta& entry : entries) {
      // Calls may interleave. Entries for indices 0, 1, 0 start three blocks, the third under the
      // identity stored for index 0.
      if (open_ != Block::ToolUse || open_tool_index_ != entry.index) {
        auto it = identities_.find(entry.index);
        if (it == identities_.end()) {
          // Only the first entry of an index settles its identity: a missing id is generated, a
          // missing name stays empty, and later values are ignored.
          std::string id = entry.id ? *entry.id : protocol::new_prefixed_id("toolu_");
          it = identities_.emplace(entry.index, Identity{std::move(id), entry.name.value_or(std::string())}).first;
        }
        start_tool_use_block(entry.index, it->second.id, it->second.name);
      }
      // Set even for an entry without arguments, since write_closing uses the flag to choose the
      // stop reason and to decide whether a failure becomes an error event.
      guard().tool_call_seen = true;
      if (entry.arguments && !entry.arguments->empty()) {
        guard().per_index_arguments[entry.index] += *entry.arguments;
        write_delta("partial_json", *entry.arguments, "input_json_delta");
        sent = true;
      }
    }
    return sent;
  }

  // Lets usage_step in the base class store the timings of a chunk that carries both usage and
  // timings.
  bool reads_timings() const override { return true; }

  void write_closing() override {
    // Must come before resolve_held_text, which empties the held text and would make this test
    // false.
    if (holding_nonempty_text()) stop_open_block();
    HeldResolution held = resolve_held_text();
    switch (held.kind) {
      case HeldResolution::Kind::ToolCall:
        // The recovered call goes out whole, with all its arguments in one delta. The 0 only fills
        // open_tool_index_; the index sent is block_index_.
        start_tool_use_block(0, protocol::new_prefixed_id("toolu_"), held.call.name);
        write_delta("partial_json", held.arguments, "input_json_delta");
        break;
      case HeldResolution::Kind::Prose:
      case HeldResolution::Kind::Text:
        if (!held.text.empty()) {
          start_text_block();
          write_delta("text", held.text, "text_delta");
        }
        break;
      case HeldResolution::Kind::Nothing: break;
    }
    // An empty answer still gets one empty text block. This runs before the failure test, so a
    // stream that fails at once has that block ahead of its error event.
    if (!block_opened_) {
      start_text_block();
    }
    stop_open_block();

    const auto& g = guard();
    // A call whose arguments were cut off outranks the other outcomes: it suppresses the error
    // event and ends as max_tokens, not as a finished tool_use.
    bool cut = ended_short() && g.tool_call_cut_mid_arguments();
    if (g.failure_text && !g.tool_call_seen && !cut) {
      emit(sse_event("error", protocol::error_body(protocol::ApiErrorKind::ApiError, *g.failure_text)));
      return;
    }
    // With an engine finish reason of "length", a call that is not cut gives tool_use, while plain
    // text gives max_tokens. Aborted streams also count as ended short.
    std::string stop_reason = cut                ? "max_tokens"
                              : g.tool_call_seen ? "tool_use"
                              : ended_short()    ? "max_tokens"
                                                 : "end_turn";
    Value usage = Value::object();
    // The cached count is left out unless the engine reported one; input falls back to the
    // estimate and output to 0.
    if (g.reported_cached_tokens) usage["cache_read_input_tokens"] = *g.reported_cached_tokens;
    usage["input_tokens"] = g.reported_prompt_tokens.value_or(g.prompt_token_estimate);
    usage["output_tokens"] = g.reported_completion_tokens.value_or(0);
    Value delta{{"stop_reason", stop_reason}, {"stop_sequence", nullptr}};
    emit(sse_event("message_delta",
                   Value{{"delta", std::move(delta)}, {"type", "message_delta"}, {"usage", std::move(usage)}}));
    emit(sse_event("message_stop", Value{{"type", "message_stop"}}));
  }

  // Does nothing when no block is open, so callers need not check. block_index_ keeps its value
  // until the next start.
  void stop_open_block() {
    if (open_ == Block::None) return;
    emit(sse_event("content_block_stop", Value{{"index", block_index_}, {"type", "content_block_stop"}}));
    open_ = Block::None;
  }

  void start_block(Block kind, Value content_block) {
    // Has to precede the increment, because content_block_stop reports the current block_index_.
    stop_open_block();
    ++block_index_;
    open_ = kind;
    block_opened_ = true;
    emit(sse_event(
        "content_block_start",
        Value{{"content_block", std::move(content_block)}, {"index", block_index_}, {"type", "content_block_start"}}));
  }

  void start_text_block() { start_block(Block::Text, Value{{"text", ""}, {"type", "text"}}); }

  void start_tool_use_block(std::uint64_t index, const std::string& id, const std::string& name) {
    start_block(Block::ToolUse, Value{{"id", id}, {"input", Value::object()}, {"name", name}, {"type", "tool_use"}});
    // Meaningful only while open_ is ToolUse; on_tool_calls tests both together.
    open_tool_index_ = index;
  }

  // The event of nearly every chunk, written from its fixed shape rather than through a tree: the same bytes
  // the generic writer gives (members in byte order, strings through the same escaper).
  void write_delta(std::string_view member, std::string_view text, std::string_view type) {
    std::string event;
    // Only a size hint: escaping can lengthen the text, and the string then grows.
    event.reserve(112 + text.size());
    // The member and type names are appended unescaped, so they must be plain literals. Text "hi"
    // in block 2 gives
    // {"delta":{"text":"hi","type":"text_delta"},"index":2,"type":"content_block_delta"}.
    event.append("event: content_block_delta\ndata: {\"delta\":{\"").append(member).append("\":");
    json::append_escaped_string(event, text);
    event.append(",\"type\":\"").append(type).append("\"},\"index\":").append(std::to_string(block_index_));
    event.append(",\"type\":\"content_block_delta\"}\n\n");
    emit(std::move(event));
  }

  std::string message_id_;
  // Starts at -1 so that the first start_block yields index 0.
  std::int64_t block_index_ = -1;
  Block open_ = Block::None;
  std::uint64_t open_tool_index_ = 0;
  // Stays true once a block has started, unlike open_, which returns to None at each stop.
  bool block_opened_ = false;
  std::map<std::uint64_t, Identity> identities_;
};

}  // namespace

std::unique_ptr<Converter> make_anthropic_converter(ConverterInputs inputs, std::shared_ptr<const Clock> clock) {
  return std::make_unique<AnthropicConverter>(std::move(inputs), std::move(clock));
}

}  // namespace zv::stream
