// The Chat Completions chunk stream: "chat.completion.chunk" objects as unnamed data events, closed by a last
// chunk with the finish reason and "[DONE]", or by a single error event.

#include <algorithm>

#include "protocol/content.hpp"
#include "protocol/error_body.hpp"
#include "stream/converter.hpp"
#include "stream/stream_reader.hpp"

namespace zv::stream {
namespace {

using json::Value;

// Chunks stand alone here, with no blocks to open or close, but all share one id, creation time
// and model. write_opening fixes these and must run first, because the delta writers append the
// chunk_tail_ it builds.
class ChatConverter final : public Converter {
 public:
  using Converter::Converter;

 private:
  void write_opening() override {
    chunk_id_ = protocol::new_prefixed_id("chatcmpl-");
    // The clock gives milliseconds and the chunk carries whole seconds, rounded down: 1999 becomes
    // 1.
    created_ = clock().now_unix_ms() / 1000;
    // The tail begins just after the brace that closes the delta, so each writer must close its
    // own delta first. Id and model are escaped once here instead of for every chunk.
    chunk_tail_ = ",\"finish_reason\":null,\"index\":0}],\"created\":" + std::to_string(created_) + ",\"id\":";
    json::append_escaped_string(chunk_tail_, chunk_id_);
    chunk_tail_.append(",\"model\":");
    json::append_escaped_string(chunk_tail_, model_);
    chunk_tail_.append(",\"object\":\"chat.completion.chunk\"}\n\n");
    send_chunk(Value{{"content", ""}, {"role", "assistant"}}, std::nullopt);
  }

  void on_reasoning(const std::string& fragment) override { send_text_delta("reasoning_content", fragment); }

  void on_text(std::string_view piece) override { send_text_delta("content", piece); }

  // Puts all entries of one engine chunk into a single event. Any non-empty list counts as sent
  // content, even one with only ids or names.
  bool on_tool_calls(const std::vector<ToolCallDelta>& entries) override {
    if (entries.empty()) return false;
    guard().tool_call_seen = true;
    std::string event(kDeltaHead);
    event.append("{\"tool_calls\":[");
    bool first = true;
    for (const ToolCallDelta& entry : entries) {
      // Stays one past the highest index seen, so entries 0 and 2 leave it at 3, the index a call
      // recovered from held text would take.
      next_free_index_ = std::max(next_free_index_, entry.index + 1);
      if (!first) event += ',';
      first = false;
      event += '{';
      // Once either part is present both members are written, the absent one as an empty string;
      // with neither, the function object is left out.
      if (entry.name || entry.arguments) {
        event.append("\"function\":{\"arguments\":");
        json::append_escaped_string(event, entry.arguments ? std::string_view(*entry.arguments) : std::string_view());
        event.append(",\"name\":");
        json::append_escaped_string(event, entry.name ? std::string_view(*entry.name) : std::string_view());
        event.append("},");
      }
      // An id brings the "type" member with it, so a continuation fragment without an id carries
      // neither.
      if (entry.id) {
        event.append("\"id\":");
        json::append_escaped_string(event, *entry.id);
        event += ',';
      }
      // The index is written in every entry, which is why the optional members before it can end
      // in a comma and "type" after it starts with one.
      event.append("\"index\":").append(std::to_string(entry.index));
      if (entry.id) event.append(",\"type\":\"function\"");
      event += '}';
      if (entry.arguments && !entry.arguments->empty()) guard().per_index_arguments[entry.index] += *entry.arguments;
    }
    // Closes the tool_calls array and the delta object, where chunk_tail_ takes over.
    event.append("]}").append(chunk_tail_);
    emit(std::move(event));
    return true;
  }

  void write_closing() override {
    // Comes before the guard is read, because resolving can set tool_call_seen and so change the
    // ending. Held text therefore also goes out ahead of an error event.
    HeldResolution held = resolve_held_text();
    switch (held.kind) {
      case HeldResolution::Kind::ToolCall: {
        // A call recovered from text must not merge into an engine call that already went out.
        Value call{{"function", Value{{"arguments", held.arguments}, {"name", held.call.name}}},
                   {"id", protocol::new_prefixed_id("call_")},
                   {"index", next_free_index_},
                   {"type", "function"}};
        send_chunk(Value{{"tool_calls", Value::array({std::move(call)})}});
        break;
      }
      case HeldResolution::Kind::Prose:
      case HeldResolution::Kind::Text:
        if (!held.text.empty()) send_text_delta("content", held.text);
        break;
      case HeldResolution::Kind::Nothing: break;
    }

    const auto& g = guard();
    // After a failure the error event is the last one, with no finish chunk and no "[DONE]". If a
    // call was already seen, the stream ends with a finish reason instead.
    if (g.failure_text && !g.tool_call_seen) {
      emit(openai_sse_event(protocol::error_body_openai(protocol::ApiErrorKind::ApiError, *g.failure_text)));
      return;
    }
    std::string finish_reason;
    // The order decides: a call cut inside its arguments gives "length", any other call
    // "tool_calls", even when the engine itself said "length".
    if (ended_short() && g.tool_call_cut_mid_arguments()) {
      finish_reason = "length";
    } else if (g.tool_call_seen) {
      finish_reason = "tool_calls";
    } else if (ended_short()) {
      finish_reason = "length";
    } else {
      // Passes the engine's own reason through; "length" has been handled above, and an absent one
      // becomes "stop".
      finish_reason = g.engine_finish_reason.value_or("stop");
    }
    send_chunk(Value::object(), finish_reason);
    emit(std::string(kDoneEvent));
  }

  // The general route through a JSON tree, used for the opening role chunk, a recovered call and
  // the finish chunk.
  void send_chunk(const Value& delta, std::optional<std::string_view> finish_reason = std::nullopt) {
    emit(openai_sse_event(openai_chunk(chunk_id_, created_, model_, delta, finish_reason)));
  }

  // The chunks of generated content, written from their fixed shape: the same bytes as the generic writer gives
  // for openai_chunk (members in byte order, strings through the same escaper), without building a tree.
  static constexpr std::string_view kDeltaHead = "data: {\"choices\":[{\"delta\":";

  void send_text_delta(std::string_view member, std::string_view text) {
    std::string event;
    // The 16 covers the five fixed characters around the member and text, with a little room for
    // escapes.
    event.reserve(kDeltaHead.size() + member.size() + text.size() + chunk_tail_.size() + 16);
    event.append(kDeltaHead).append("{\"").append(member).append("\":");
    json::append_escaped_string(event, text);
    event.append("}").append(chunk_tail_);
    emit(std::move(event));
  }

  std::string chunk_id_;
  // Everything after the delta of a chunk without a finish reason.
  std::string chunk_tail_;
  std::uint64_t created_ = 0;
  // Remains 0 when the engine sent no tool-call entries, so a recovered call is then the first.
  std::uint64_t next_free_index_ = 0;
};

}  // namespace

std::unique_ptr<Converter> make_chat_converter(ConverterInputs inputs, std::shared_ptr<const Clock> clock) {
  return std::make_unique<ChatConverter>(std::move(inputs), std::move(clock));
}

}  // namespace zv::stream
