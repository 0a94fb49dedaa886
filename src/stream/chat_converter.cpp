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

class ChatConverter final : public Converter {
 public:
  using Converter::Converter;

 private:
  void write_opening() override {
    chunk_id_ = protocol::new_prefixed_id("chatcmpl-");
    created_ = clock().now_unix_ms() / 1000;
    send_chunk(Value{{"content", ""}, {"role", "assistant"}}, std::nullopt);
  }

  void on_reasoning(const std::string& fragment) override { send_chunk(Value{{"reasoning_content", fragment}}); }

  void on_text(std::string piece) override { send_chunk(Value{{"content", std::move(piece)}}); }

  bool on_tool_calls(const Value& entries) override {
    if (entries.empty()) return false;
    guard().tool_call_seen = true;
    Value deltas = Value::array();
    for (const Value& entry : entries) {
      std::uint64_t index = tool_call_index(entry);
      next_free_index_ = std::max(next_free_index_, index + 1);
      Value delta = Value::object();
      delta["index"] = index;
      if (const std::string* id = tool_call_id(entry)) {
        delta["id"] = *id;
        delta["type"] = "function";
      }
      const std::string* name = tool_call_name(entry);
      const std::string* arguments = tool_call_arguments(entry);
      if (name || arguments) {
        delta["function"] =
            Value{{"arguments", arguments ? *arguments : std::string()}, {"name", name ? *name : std::string()}};
      }
      if (arguments && !arguments->empty()) guard().per_index_arguments[index] += *arguments;
      deltas.push_back(std::move(delta));
    }
    send_chunk(Value{{"tool_calls", std::move(deltas)}});
    return true;
  }

  void write_closing() override {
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
        if (!held.text.empty()) send_chunk(Value{{"content", std::move(held.text)}});
        break;
      case HeldResolution::Kind::Nothing: break;
    }

    const auto& g = guard();
    if (g.failure_text && !g.tool_call_seen) {
      emit(openai_sse_event(protocol::error_body_openai(protocol::ApiErrorKind::ApiError, *g.failure_text)));
      return;
    }
    std::string finish_reason;
    if (ended_short() && g.tool_call_cut_mid_arguments()) {
      finish_reason = "length";
    } else if (g.tool_call_seen) {
      finish_reason = "tool_calls";
    } else if (ended_short()) {
      finish_reason = "length";
    } else {
      finish_reason = g.engine_finish_reason.value_or("stop");
    }
    send_chunk(Value::object(), finish_reason);
    emit(std::string(kDoneEvent));
  }

  void send_chunk(const Value& delta, std::optional<std::string_view> finish_reason = std::nullopt) {
    emit(openai_sse_event(openai_chunk(chunk_id_, created_, model_, delta, finish_reason)));
  }

  std::string chunk_id_;
  std::uint64_t created_ = 0;
  std::uint64_t next_free_index_ = 0;
};

}  // namespace

std::unique_ptr<Converter> make_chat_converter(ConverterInputs inputs, std::shared_ptr<const Clock> clock) {
  return std::make_unique<ChatConverter>(std::move(inputs), std::move(clock));
}

}  // namespace zv::stream
