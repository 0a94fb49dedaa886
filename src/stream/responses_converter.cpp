// The Responses event stream: "response.created", one reasoning item (when the model reasons), exactly one
// message item, one function_call item per engine tool-call index (and one for a call recovered from text),
// then "response.completed" or "response.incomplete" carrying the whole response.

#include <algorithm>
#include <map>
#include <utility>

#include "protocol/content.hpp"
#include "stream/converter.hpp"
#include "stream/stream_reader.hpp"

namespace zv::stream {
namespace {

using json::Value;

// One function call as it grows across chunks: arguments collect piece by piece, and the name may
// stay empty until a later entry brings it. A call recovered from held text uses the same state,
// filled in one go.
struct ToolCallState {
  std::string item_id;
  std::string call_id;
  std::string name;
  std::string arguments;
  std::int64_t output_index = 0;
};

Value summary_part(const std::string& text) { return Value{{"text", text}, {"type", "summary_text"}}; }

// Turns the base converter's callbacks into Responses events while keeping the full text of every
// item, since the closing event repeats them all. Items take their output index from one shared
// counter at the moment they open. Reasoning is closed before a message or an engine call opens;
// the message and the calls stay open until write_closing, which ends them and assembles the final
// response.
class ResponsesConverter final : public Converter {
 public:
  ResponsesConverter(std::shared_ptr<const protocol::ToolNamespaces> tool_namespaces, ConverterInputs inputs,
                     std::shared_ptr<const Clock> clock)
      : Converter(std::move(inputs), std::move(clock)), tool_namespaces_(std::move(tool_namespaces)) {}

 private:
  // The item of a call as the client knows the called tool.
  Value function_call_item(const ToolCallState& call, bool done, std::string_view status) const {
    // An item being opened shows empty arguments because the delta events deliver them; the
    // finished item carries the whole text.
    Value item{{"arguments", done ? call.arguments : std::string()},
               {"call_id", call.call_id},
               {"id", call.item_id},
               {"status", std::string(status)},
               {"type", "function_call"}};
    protocol::write_called_tool(item, call.name, tool_namespaces_.get());
    return item;
  }

  // Mints the response and message ids up front. Later events refer back to them, so this has to
  // run before the other callbacks.
  void write_opening() override {
    response_id_ = protocol::new_prefixed_id("resp_");
    message_id_ = protocol::new_prefixed_id("msg_");
    // The empty output list is what the client SDKs' stream helpers add each opened item to.
    Value response{{"id", response_id_},
                   {"model", model_},
                   {"object", "response"},
                   {"output", Value::array()},
                   {"status", "in_progress"}};
    emit(responses_event("response.created", Value{{"response", std::move(response)}}));
  }

  void on_reasoning(const std::string& fragment) override {
    if (!reasoning_id_) {
      reasoning_id_ = protocol::new_prefixed_id("rs_");
      // The index depends on what opened earlier: reasoning that starts the stream gets 0, but
      // reasoning that first arrives after the message opened gets 1.
      reasoning_index_ = next_output_index_++;
      Value item{{"id", *reasoning_id_}, {"status", "in_progress"}, {"summary", Value::array()}, {"type", "reasoning"}};
      emit(responses_event("response.output_item.added",
                           Value{{"item", std::move(item)}, {"output_index", reasoning_index_}}));
      emit(responses_event("response.reasoning_summary_part.added", Value{{"item_id", *reasoning_id_},
                                                                          {"output_index", reasoning_index_},
                                                                          {"part", summary_part("")},
                                                                          {"summary_index", 0}}));
    }
    reasoning_text_ += fragment;
    // A fragment after the reasoning item closed still belongs to the reasoning text of the final response,
    // but its item no longer takes deltas.
    if (reasoning_closed_) return;
    std::string event = delta_head(fragment, *reasoning_id_, reasoning_index_);
    // delta_head leaves the JSON object open, so each caller closes the brace itself and adds the
    // blank line that ends a server-sent event.
    event.append(",\"summary_index\":0,\"type\":\"response.reasoning_summary_text.delta\"}\n\n");
    emit(std::move(event));
  }

  void on_text(std::string_view piece) override { send_answer_text(piece); }

  // Returns true only if argument text went out. An entry that merely opens a call gives false,
  // although its opening event was emitted.
  bool on_tool_calls(const std::vector<ToolCallDelta>& entries) override {
    bool sent = false;
    for (const ToolCallDelta& entry : entries) {
      guard().tool_call_seen = true;
      auto it = tool_calls_.find(entry.index);
      if (it == tool_calls_.end()) {
        // The reasoning item has to be closed before the call's item is announced, which also
        // keeps later reasoning fragments from sending deltas.
        close_reasoning("completed");
        ToolCallState state;
        // Without an id from the engine the call gets a minted one, so that the client always has
        // a call_id to answer to.
        state.call_id = entry.id ? *entry.id : protocol::new_prefixed_id("call_");
        state.name = entry.name.value_or(std::string());
        state.item_id = protocol::new_prefixed_id("fc_");
        state.output_index = next_output_index_++;
        emit(responses_event(
            "response.output_item.added",
            Value{{"item", function_call_item(state, false, "in_progress")}, {"output_index", state.output_index}}));
        it = tool_calls_.emplace(entry.index, std::move(state)).first;
        // The map sorts by engine index, so the order of arrival is kept separately: calls that
        // arrive as 2 and then 0 are closed as 2 and then 0.
        tool_call_order_.push_back(entry.index);
      }
      ToolCallState& state = it->second;
      // The first non-empty name wins and later ones are ignored. If it comes after the opening
      // event, the client sees it only in the finished item.
      if (entry.name && !entry.name->empty() && state.name.empty()) state.name = *entry.name;
      if (entry.arguments && !entry.arguments->empty()) {
        state.arguments += *entry.arguments;
        // Kept for the log too, so a call cut inside its arguments is not logged as complete.
        guard().per_index_arguments[entry.index] += *entry.arguments;
        sent = true;
        send_arguments_delta(*entry.arguments, state);
      }
    }
    return sent;
  }

  // Ends every open item and sends the final response. Held text is resolved before the message
  // closes, because it may still add to the answer; calls are closed after the message.
  void write_closing() override {
    const std::string status = ended_short() ? "incomplete" : "completed";
    // Runs before held text is sent, since send_answer_text would otherwise close the reasoning as
    // "completed" even when the stream ended short.
    close_reasoning(status);

    std::optional<ToolCallState> text_call;
    HeldResolution held = resolve_held_text();
    switch (held.kind) {
      case HeldResolution::Kind::ToolCall:
        // The recovered call is only set aside here. It is announced after the message and the
        // engine's own calls are closed, and so takes the last output index.
        text_call.emplace();
        text_call->item_id = protocol::new_prefixed_id("fc_");
        text_call->call_id = protocol::new_prefixed_id("call_");
        text_call->name = held.call.name;
        text_call->arguments = held.arguments;
        break;
      case HeldResolution::Kind::Prose:
      case HeldResolution::Kind::Text:
        // Held text that turned out not to be a call goes out as an ordinary answer delta, so the
        // done events below include it.
        if (!held.text.empty()) send_answer_text(held.text);
        break;
      case HeldResolution::Kind::Nothing: break;
    }

    // Opens the message even if no answer text ever came, so that a response with only tool calls
    // still has its message item, with empty text. Does nothing if the message is already open.
    open_message();
    emit(responses_event(
        "response.output_text.done",
        Value{
            {"content_index", 0}, {"item_id", message_id_}, {"output_index", message_index_}, {"text", answer_text_}}));
    emit(responses_event("response.content_part.done", Value{{"content_index", 0},
                                                             {"item_id", message_id_},
                                                             {"output_index", message_index_},
                                                             {"part", output_text_part(false)}}));
    emit(responses_event("response.output_item.done",
                         Value{{"item", message_item(true, status)}, {"output_index", message_index_}}));

    // Finished items are collected with their output index, because the closing order is not the
    // output order.
    std::vector<std::pair<std::int64_t, Value>> output;
    // Built anew from the collected text, so it includes reasoning that arrived after the item's
    // own done event.
    if (reasoning_id_) output.emplace_back(reasoning_index_, reasoning_item_done(status));
    output.emplace_back(message_index_, message_item(true, status));

    for (std::uint64_t index : tool_call_order_) {
      const ToolCallState& state = tool_calls_.at(index);
      close_function_call(state, status, output);
    }
    if (text_call) {
      // The recovered call goes through the same events as an engine call: opened, its arguments
      // sent as a single delta, then closed.
      text_call->output_index = next_output_index_++;
      emit(responses_event("response.output_item.added",
                           Value{{"item", function_call_item(*text_call, false, "in_progress")},
                                 {"output_index", text_call->output_index}}));
      send_arguments_delta(text_call->arguments, *text_call);
      close_function_call(*text_call, status, output);
    }

    bool arguments_ok = all_arguments_parse(text_call);
    bool incomplete = ended_short() && !arguments_ok;
    // Puts the items back in index order. If a tool call opened first at 0 and the message only
    // opened during closing at 1, the list holds 1 and then 0 until this sort.
    std::stable_sort(output.begin(), output.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Value items = Value::array();
    for (auto& [index, item] : output) items.push_back(std::move(item));

    const auto& g = guard();
    Value usage = Value::object();
    // The engine's own prompt count is preferred and the estimate stands in for it. With nothing
    // reported and an estimate of 120, usage shows 120 input, 0 output and 120 total tokens.
    std::uint64_t input = g.reported_prompt_tokens.value_or(g.prompt_token_estimate);
    std::uint64_t out = g.reported_completion_tokens.value_or(0);
    usage["input_tokens"] = input;
    // Left out when the engine reported no cached count, so that unknown is not shown as zero.
    if (g.reported_cached_tokens) usage["input_tokens_details"] = Value{{"cached_tokens", *g.reported_cached_tokens}};
    usage["output_tokens"] = out;
    usage["total_tokens"] = input + out;

    Value response = Value::object();
    response["id"] = response_id_;
    if (incomplete) {
      // A failure text takes precedence over an abort, and the token limit is what remains when
      // neither applies.
      std::string reason = g.failure_text ? *g.failure_text
                           : g.aborted    ? std::string("aborted by the Zorvane kill switch")
                                          : std::string("max_output_tokens");
      response["incomplete_details"] = Value{{"reason", std::move(reason)}};
    }
    response["model"] = model_;
    response["object"] = "response";
    response["output"] = std::move(items);
    response["status"] = status;
    response["usage"] = std::move(usage);
    emit(responses_event(incomplete ? "response.incomplete" : "response.completed",
                         Value{{"response", std::move(response)}}));
  }

  // Sends the two closing events of a call and adds its finished item to the output list. The call
  // must already have its output index and its opening event, since both events refer to that
  // index.
  void close_function_call(const ToolCallState& state, const std::string& status,
                           std::vector<std::pair<std::int64_t, Value>>& output) {
    emit(responses_event(
        "response.function_call_arguments.done",
        Value{{"arguments", state.arguments}, {"item_id", state.item_id}, {"output_index", state.output_index}}));
    Value item = function_call_item(state, true, status);
    // The item is copied into the event because the output list still needs it; only the last use
    // moves it.
    emit(responses_event("response.output_item.done", Value{{"item", item}, {"output_index", state.output_index}}));
    output.emplace_back(state.output_index, std::move(item));
  }

  // True when there is at least one call and every call's arguments parse as one JSON value. With
  // no calls at all it is false, so a plain text answer that ended short is reported as
  // incomplete.
  bool all_arguments_parse(const std::optional<ToolCallState>& text_call) const {
    // Starting from text_call covers the case without engine calls: a recovered call is then
    // judged by its own arguments alone, and no call of either kind gives false. all_of over an
    // empty list would have given true.
    bool engine_part = text_call.has_value();
    if (!tool_call_order_.empty()) {
      engine_part = std::all_of(tool_call_order_.begin(), tool_call_order_.end(), [&](std::uint64_t index) {
        return parses_as_one_json_value(tool_calls_.at(index).arguments);
      });
    }
    bool text_part = !text_call || parses_as_one_json_value(text_call->arguments);
    return engine_part && text_part;
  }

  // The order matters: reasoning closes, then the message opens and gets its index, and only then
  // can a delta name that index.
  void send_answer_text(std::string_view piece) {
    close_reasoning("completed");
    open_message();
    answer_text_ += piece;
    std::string event = delta_head(piece, message_id_, message_index_, "data: {\"content_index\":0,");
    event.append(",\"type\":\"response.output_text.delta\"}\n\n");
    emit(std::move(event));
  }

  // Only sends the fragment; adding it to the call's stored arguments is left to the caller.
  void send_arguments_delta(std::string_view fragment, const ToolCallState& state) {
    std::string event = delta_head(fragment, state.item_id, state.output_index);
    event.append(",\"type\":\"response.function_call_arguments.delta\"}\n\n");
    emit(std::move(event));
  }

  // The delta events, written from their fixed shape: the bytes responses_event gives (members in byte order,
  // strings through the same escaper) without building a tree. This is their common start, up to the output
  // index (after `opening`, which holds any member that sorts before "delta"); each adds the members that sort
  // after it.
  static std::string delta_head(std::string_view delta, std::string_view item_id, std::int64_t output_index,
                                std::string_view opening = "data: {") {
    std::string event;
    // Room for the fixed member names and the tail the caller adds. Escaping can outgrow it, which
    // costs only another allocation.
    event.reserve(delta.size() + item_id.size() + 128);
    event.append(opening).append("\"delta\":");
    json::append_escaped_string(event, delta);
    event.append(",\"item_id\":");
    json::append_escaped_string(event, item_id);
    event.append(",\"output_index\":").append(std::to_string(output_index));
    return event;
  }

  // Safe to call repeatedly: the first call takes the index and announces the item with its text
  // part, later ones return at once. After a reasoning item at 0, the message gets 1.
  void open_message() {
    if (message_opened_) return;
    message_opened_ = true;
    message_index_ = next_output_index_++;
    emit(responses_event("response.output_item.added",
                         Value{{"item", message_item(false, "in_progress")}, {"output_index", message_index_}}));
    emit(responses_event("response.content_part.added", Value{{"content_index", 0},
                                                              {"item_id", message_id_},
                                                              {"output_index", message_index_},
                                                              {"part", output_text_part(true)}}));
  }

  // The opening event shows an empty part, which the deltas then fill; the done event repeats the
  // whole answer.
  Value output_text_part(bool empty) const {
    return Value{{"text", empty ? std::string() : answer_text_}, {"type", "output_text"}};
  }

  // While the message is open its content list is empty, as the text part is announced by an event
  // of its own.
  Value message_item(bool done, std::string_view status) const {
    Value content = Value::array();
    if (done) {
      content.push_back(Value{{"annotations", Value::array()}, {"text", answer_text_}, {"type", "output_text"}});
    }
    return Value{{"content", std::move(content)},
                 {"id", message_id_},
                 {"role", "assistant"},
                 {"status", std::string(status)},
                 {"type", "message"}};
  }

  // Requires that reasoning has started, because it dereferences the id; both callers check this
  // first.
  Value reasoning_item_done(std::string_view status) const {
    return Value{{"id", *reasoning_id_},
                 {"status", std::string(status)},
                 {"summary", Value::array({summary_part(reasoning_text_)})},
                 {"type", "reasoning"}};
  }

  // Does nothing without reasoning or after the first close, so callers can run it ahead of every
  // new item. The events go from the inside out: text, part, then item, with the text as collected
  // so far.
  void close_reasoning(std::string_view status) {
    if (!reasoning_id_ || reasoning_closed_) return;
    reasoning_closed_ = true;
    emit(responses_event("response.reasoning_summary_text.done", Value{{"item_id", *reasoning_id_},
                                                                       {"output_index", reasoning_index_},
                                                                       {"summary_index", 0},
                                                                       {"text", reasoning_text_}}));
    emit(responses_event("response.reasoning_summary_part.done", Value{{"item_id", *reasoning_id_},
                                                                       {"output_index", reasoning_index_},
                                                                       {"part", summary_part(reasoning_text_)},
                                                                       {"summary_index", 0}}));
    emit(responses_event("response.output_item.done",
                         Value{{"item", reasoning_item_done(status)}, {"output_index", reasoning_index_}}));
  }

  std::shared_ptr<const protocol::ToolNamespaces> tool_namespaces_;
  std::string response_id_;
  std::string message_id_;
  std::optional<std::string> reasoning_id_;
  // Shared by reasoning, message and calls, which keeps output indexes unique and without gaps.
  std::int64_t next_output_index_ = 0;
  // Stays -1 until the item opens; the index has no meaning before that.
  std::int64_t reasoning_index_ = -1;
  std::int64_t message_index_ = -1;
  std::string reasoning_text_;
  std::string answer_text_;
  bool reasoning_closed_ = false;
  bool message_opened_ = false;
  // Keyed by the engine's index for the call, which is unrelated to the output index the client
  // sees.
  std::map<std::uint64_t, ToolCallState> tool_calls_;
  std::vector<std::uint64_t> tool_call_order_;
};

}  // namespace

std::unique_ptr<Converter> make_responses_converter(ConverterInputs inputs, std::shared_ptr<const Clock> clock) {
  // Copied out before inputs is moved from. Read in the same call as the move, the member could
  // already be empty, since the order in which arguments are evaluated is not fixed.
  auto tool_namespaces = inputs.tool_namespaces;
  return std::make_unique<ResponsesConverter>(std::move(tool_namespaces), std::move(inputs), std::move(clock));
}

}  // namespace zv::stream
