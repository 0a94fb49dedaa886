// The engine stream reader and the three stream converters, driven the way the stream driver drives them: the
// engine's bytes arrive in reads split at arbitrary points, are decoded, cut into lines and fed to the converter
// chunk by chunk, and the reading ends completed, failed or aborted. Every event written must be one well-formed
// server-sent event of valid JSON in its protocol's shape; an Anthropic stream opens blocks at increasing indexes
// and never leaves one open; a Responses stream finishes every output item it added; every stream ends with its
// protocol's closing event or an error event, and nothing follows it. Every chunk read straight from its text
// reads as its parsed tree does.
//
// Input: byte 0 picks the protocol, byte 1 how reading ends and whether tools were declared, byte 2 seeds the
// read sizes; the rest is the engine's body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json/json.hpp"
#include "stream/converter.hpp"
#include "stream/stream_reader.hpp"
#include "util/clock.hpp"

using zv::fuzz::broken;
using zv::fuzz::require;
using zv::json::Value;

namespace {

// The JSON of one "data: ...\n\n" event, after an optional "event: NAME\n" line.
struct SseEvent {
  // Stays empty when split_event is called with `named` false, as the chat and Responses checks
  // do.
  std::string name;
  std::string data;
};

// Takes one event apart by position, failing on the first part that is out of place. With `named`
// true, "event: ping\ndata: {}\n\n" loses its last two bytes, the newline is found at 11, the name
// is the 4 characters from 7, and removing 12 and then 6 characters leaves "{}".
SseEvent split_event(const std::string& event, bool named) {
  require(event.size() >= 2 && event.ends_with("\n\n"), "an event ends with a blank line", event);
  // The size check above keeps this subtraction from wrapping round. The view borrows from
  // `event`, so both parts are copied into `out` before returning.
  std::string_view rest(event.data(), event.size() - 2);
  SseEvent out;
  if (named) {
    require(rest.starts_with("event: "), "a named event starts with its name", event);
    const auto newline = rest.find('\n');
    require(newline != std::string_view::npos, "a named event has a data line", event);
    out.name = std::string(rest.substr(7, newline - 7));
    rest.remove_prefix(newline + 1);
  }
  require(rest.starts_with("data: "), "an event carries a data line", event);
  rest.remove_prefix(6);
  // The closing blank line is already cut off, so a newline found here means a second data line,
  // or a second event glued into the same string.
  require(rest.find('\n') == std::string_view::npos, "an event's data is one line", event);
  out.data = std::string(rest);
  return out;
}

// `event` is passed along only so that a failure shows the whole event and not just its data.
Value parse_data(const std::string& data, const std::string& event) {
  auto value = zv::json::parse(data);
  require(value.ok(), "an event's data is valid JSON", event);
  require(value->is_object(), "an event's data is an object", event);
  return std::move(value).value();
}

// A missing member and one that is not an integer fail alike, so callers can compare the result
// without a further check.
std::int64_t integer_member(const Value& value, const char* key, const std::string& event) {
  const auto it = value.find(key);
  require(it != value.end() && it->is_number_integer(), "the event carries an integer index", event);
  return it->get<std::int64_t>();
}

// Replays the events as a small state machine: `open_type` holds the type of the one block that
// may be open, and `next_index` the index the next block must carry. After a start with index 0,
// `next_index` is 1, so deltas and the stop must name 0 and the next start must name 1.
void check_anthropic(const std::vector<std::string>& events) {
  // Also makes events.back() valid in the final check, whose arguments are evaluated even when the
  // check holds.
  require(!events.empty(), "a stream writes events");
  bool ended = false;
  bool delta_written = false;
  std::int64_t next_index = 0;
  std::optional<std::string> open_type;  // the content block type of the open block
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string& event = events[i];
    require(!ended, "nothing follows the closing event", event);
    const SseEvent e = split_event(event, true);
    const Value data = parse_data(e.data, event);
    const auto type = data.find("type");
    require(type != data.end() && *type == e.name, "the data's type is the event's name", event);
    // The opening event skips the chain below, which has no branch for message_start, so a second
    // one is reported as an unknown event.
    if (i == 0) {
      require(e.name == "message_start", "an Anthropic stream opens with message_start", event);
      continue;
    }
    if (e.name == "content_block_start") {
      require(!open_type, "a block opens only when none is open", event);
      // The increment happens as the argument is evaluated, so from here on the open block is
      // `next_index` - 1, which the delta and stop checks rely on.
      require(integer_member(data, "index", event) == next_index++, "block indexes count up without repeats", event);
      open_type = data.at("content_block").at("type").get<std::string>();
    } else if (e.name == "content_block_delta") {
      require(open_type.has_value(), "a delta goes to an open block", event);
      require(integer_member(data, "index", event) == next_index - 1, "a delta names the open block", event);
      const std::string delta_type = data.at("delta").at("type").get<std::string>();
      // Only a thinking block takes two delta types. A block of a type not listed here may open
      // and close, but no delta fits it.
      const bool fits =
          (*open_type == "text" && delta_type == "text_delta") ||
          (*open_type == "thinking" && (delta_type == "thinking_delta" || delta_type == "signature_delta")) ||
          (*open_type == "tool_use" && delta_type == "input_json_delta");
      require(fits, "a delta fits its block", event);
    } else if (e.name == "content_block_stop") {
      require(open_type.has_value(), "a stop closes an open block", event);
      require(integer_member(data, "index", event) == next_index - 1, "a stop names the open block", event);
      open_type.reset();
    } else if (e.name == "message_delta") {
      require(!open_type, "no block is open at message_delta", event);
      require(!delta_written, "one message_delta", event);
      delta_written = true;
    } else if (e.name == "message_stop") {
      require(delta_written, "message_delta comes before message_stop", event);
      ended = true;
    } else if (e.name == "error") {
      // An error ends the stream by itself, so no message_delta is asked for, but a block that was
      // open must have been stopped first.
      require(!open_type, "no block is open at the error event", event);
      require(data.contains("error"), "the error event carries its error", event);
      ended = true;
    } else {
      broken("an Anthropic event of a known name", event);
    }
  }
  require(ended, "an Anthropic stream ends with message_stop or error", events.back());
}

// Chat events carry no name line, so each is told apart by its content: the done marker, an object
// with an "error" member, or an ordinary chunk.
void check_chat(const std::vector<std::string>& events) {
  require(!events.empty(), "a stream writes events");
  bool ended = false;
  for (const std::string& event : events) {
    require(!ended, "nothing follows the closing event", event);
    // Compared as a whole event before any parsing, because [DONE] is not a JSON object and
    // parse_data would refuse it.
    if (event == zv::stream::kDoneEvent) {
      ended = true;
      continue;
    }
    const Value data = parse_data(split_event(event, false).data, event);
    // An error object closes the stream just as the marker does, so a [DONE] after it fails the
    // check at the top of the loop.
    if (data.contains("error")) {
      ended = true;
      continue;
    }
    // A chunk without an "object" member yields the empty default and fails the comparison.
    require(data.value("object", "") == "chat.completion.chunk", "a chunk says what it is", event);
    const auto& choices = data.at("choices");
    require(choices.is_array(), "a chunk's choices are a list", event);
    // An empty list passes, and so does a choice whose delta has no tool calls.
    for (const auto& choice : choices) {
      require(choice.at("delta").is_object(), "a choice carries a delta object", event);
      const auto calls = choice.at("delta").find("tool_calls");
      if (calls == choice.at("delta").end()) continue;
      require(calls->is_array(), "tool calls are a list", event);
      for (const auto& call : *calls) require(call.contains("index"), "a tool-call delta names its index", event);
    }
  }
  require(ended, "a chat stream ends with [DONE] or an error", events.back());
}

// Unlike Anthropic blocks, several output items may be unfinished at once and their indexes may
// come in any order, so sets of added and finished indexes take the place of a single open block.
void check_responses(const std::vector<std::string>& events) {
  require(!events.empty(), "a stream writes events");
  bool ended = false;
  std::set<std::int64_t> added;
  std::set<std::int64_t> done;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string& event = events[i];
    require(!ended, "nothing follows the closing event", event);
    const Value data = parse_data(split_event(event, false).data, event);
    const auto type_it = data.find("type");
    require(type_it != data.end() && type_it->is_string(), "a Responses event names its type", event);
    const std::string type = type_it->get<std::string>();
    if (i == 0) {
      require(type == "response.created", "a Responses stream opens with response.created", event);
      continue;
    }
    if (type == "response.output_item.added") {
      const auto index = integer_member(data, "output_index", event);
      require(added.insert(index).second, "an output index is added once", event);
    } else if (type == "response.output_item.done") {
      const auto index = integer_member(data, "output_index", event);
      require(added.contains(index), "a finished item was added", event);
      require(done.insert(index).second, "an output item finishes once", event);
    } else if (type == "response.completed" || type == "response.incomplete" || type == "response.failed" ||
               type == "error") {
      // `done` holds only indexes that were in `added`, so the sets differ exactly when an item is
      // unfinished: added {0, 1} with done {0} fails.
      require(added == done, "every added output item is finished before the end", event);
      ended = true;
    }
  }
  require(ended, "a Responses stream ends with its closing event", events.back());
}

// A small generator for the read sizes, so one seed byte gives a whole reproducible split.
struct ReadSizes {
  // Must not be 0, since the shifts and xors would keep it 0 and every read would be 1 byte long.
  // No seed byte leads there: the top byte of the product is the seed byte itself, so only 158
  // could cancel the constant, and its lower bytes differ.
  std::uint32_t state;
  // Gives 1 to 97. The added 1 matters, because a read of 0 bytes would not move the reading loop
  // forward.
  std::size_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return 1 + state % 97;
  }
};

// The chunk read from the line's text is the one its parsed tree gives, and the line is judged the same way.
void check_same_as_tree(std::string_view line, const zv::stream::ChunkLine& read) {
  const auto tree = zv::stream::parse_cf_sse_line(line);
  require(read.kind == tree.kind, "the text reader judges a line as the tree reader does", line);
  // Only a JSON line has a chunk to compare; for the other kinds the matching verdict is all there
  // is to check.
  if (tree.kind != zv::stream::LineKind::Json) return;
  require(read.chunk == zv::stream::engine_chunk_from_value(tree.value),
          "the text reader reads a chunk as the tree reader does", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The three control bytes must be there. An input of exactly 3 bytes has an empty body and still
  // exercises opening and closing a stream without chunks.
  if (size < 3) return 0;
  const auto protocol = static_cast<zv::protocol::ClientProtocol>(data[0] % 3);
  // The low two bits pick the ending (1 failed, 2 aborted, 0 and 3 completed) and bit 4 declares
  // tools, so 5 means a failed read with tools declared.
  const std::uint8_t ending = data[1];
  ReadSizes sizes{0x9e3779b9u ^ (std::uint32_t{data[2]} * 0x01000193u)};
  const std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);

  // Moves only when the loop advances it, so a given input sees the same times on every run.
  auto clock = std::make_shared<zv::ManualClock>();
  zv::stream::ConverterInputs inputs;
  inputs.model = "fuzz-model";
  inputs.context_window = 4096;
  inputs.prompt_token_estimate = 100;
  if (ending & 4) inputs.declared_tool_names = {"Bash", "Read", "apply_patch"};
  auto converter = zv::stream::make_converter(protocol, std::move(inputs), clock);

  std::vector<std::string> events;
  // Empties the converter's queue into one list, keeping the order of writing, because the checks
  // look at the whole stream at once.
  const auto collect = [&] {
    for (auto& event : converter->take_events()) events.push_back(std::move(event));
  };
  converter->open();
  collect();

  zv::stream::EngineTextBuffer text;
  zv::stream::EndKind end = zv::stream::EndKind::Completed;
  std::optional<std::string> failure;
  bool reading = true;
  for (std::size_t at = 0; reading && at < body.size();) {
    // The last read is cut to what is left: with 10 bytes remaining, a drawn size of 50 reads 10.
    const std::size_t n = std::min(sizes.next(), body.size() - at);
    text.push(body.substr(at, n));
    at += n;
    // One read may complete several lines or none, so the buffer is drained before the next push.
    while (auto line = text.take_line()) {
      auto verdict = zv::stream::read_engine_sse_line(*line);
      // Has to run before the engine's error is moved out of the chunk below, or the comparison
      // would see a changed chunk.
      check_same_as_tree(*line, verdict);
      // Leaves `end` at Completed, so the ending bits still decide how the stream closes. The rest
      // of the body is never read.
      if (verdict.kind == zv::stream::LineKind::Done) {
        reading = false;
        break;
      }
      if (verdict.kind != zv::stream::LineKind::Json) continue;
      // A chunk with an engine error is not handed to the converter; its text reaches it through
      // close() instead.
      if (verdict.chunk.engine_error) {
        end = zv::stream::EndKind::Failed;
        failure = std::move(*verdict.chunk.engine_error);
        reading = false;
        break;
      }
      converter->handle_chunk(verdict.chunk);
      clock->advance(std::chrono::milliseconds(3));
      collect();
    }
  }
  // An error from the engine takes precedence, so the ending bits count only when none was met.
  if (end == zv::stream::EndKind::Completed) {
    switch (ending & 3) {
      case 1:
        end = zv::stream::EndKind::Failed;
        failure = zv::stream::rephrase_stream_read_error(zv::stream::ReadErrorClass::Body, "connection reset");
        break;
      case 2: end = zv::stream::EndKind::Aborted; break;
      default: break;
    }
  }
  // `failure` has a value only when `end` is Failed. The collect() after this picks up the closing
  // event, which the checks demand for aborted streams too.
  converter->close(end, std::move(failure));
  collect();
  converter->finish();

  switch (protocol) {
    case zv::protocol::ClientProtocol::Anthropic: check_anthropic(events); break;
    case zv::protocol::ClientProtocol::OpenAiChat: check_chat(events); break;
    case zv::protocol::ClientProtocol::OpenAiResponses: check_responses(events); break;
  }
  return 0;
}
