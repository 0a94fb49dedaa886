/*
 * Drives a stream converter through a whole response and boils the events it emits down to short
 * lines that tests can compare. The harness builds a converter on a fixed clock with a recording
 * finish callback, and its run opens it, feeds the chunks, closes it and finishes it, in that
 * order. Events are drained after each step before the finish, with random ids replaced by a fixed
 * mark. The summary step then turns each event into one line, using the formatter of the given
 * client protocol. An event that a formatter does not know comes out whole behind a question mark,
 * so it shows up in a failed comparison.
 */
#include "stream/stream_test_util.hpp"

#include "stream/stream_reader.hpp"
#include "util/text.hpp"

using namespace zv::stream;

namespace zv::stream::testing {
namespace {

// The digit lookup alone would not tell a from A, so comparing with the lower-case form is what
// rules capitals out.
bool is_lower_hex(char c) { return util::hex_digit_value(c) >= 0 && util::ascii_lower(c) == c; }

// Expects 36 characters with dashes at offsets 8, 13, 18 and 23 and the version digit 4 at offset
// 14. The length is checked first so that no index runs past the end; a uuid that ends exactly at
// the end of the text still fits.
bool uuid_at(const std::string& s, std::size_t at) {
  if (at + 36 > s.size()) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = s[at + i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !is_lower_hex(c)) return false;
  }
  return s[at + 14] == '4';
}

// Takes what follows the data prefix and drops the closing line feeds. Data that is not JSON, such
// as the [DONE] marker, comes back as a string value, which chat_line relies on to recognise it.
Value data_of(const std::string& event) {
  auto at = event.find("data: ");
  std::string data = event.substr(at + 6);
  while (!data.empty() && data.back() == '\n') data.pop_back();
  auto parsed = json::parse(data);
  return parsed ? std::move(parsed).value() : Value(data);
}

// The prefix is 7 characters long, so for "event: ping" the line feed is at 11 and 11 - 7 = 4
// characters are taken. Events without an event line give an empty name.
std::string event_name(const std::string& event) {
  if (!event.starts_with("event: ")) return {};
  return event.substr(7, event.find('\n') - 7);
}

// Strings lose their quotes and everything else is dumped as JSON, so an index of 0 prints as 0
// and a missing stop reason as null.
std::string str(const Value& v) { return v.is_string() ? v.get<std::string>() : json::dump(v); }

std::string anthropic_line(const std::string& event) {
  std::string name = event_name(event);
  Value d = data_of(event);
  if (name == "message_start") return "start";
  if (name == "content_block_start") {
    const Value& b = d["content_block"];
    std::string line = "block " + str(d["index"]) + " " + str(b["type"]);
    // Only tool blocks have an id and a name to show; other block types end at the type.
    if (b["type"] == "tool_use") line += " " + str(b["id"]) + " " + str(b["name"]);
    return line;
  }
  if (name == "content_block_delta") {
    const Value& x = d["delta"];
    std::string type = str(x["type"]);
    std::string index = str(d["index"]);
    if (type == "text_delta") return "delta " + index + " text " + str(x["text"]);
    if (type == "thinking_delta") return "delta " + index + " thinking " + str(x["thinking"]);
    // Whatever is neither text nor thinking is printed as a piece of tool arguments.
    return "delta " + index + " json " + str(x["partial_json"]);
  }
  if (name == "content_block_stop") return "stop " + str(d["index"]);
  if (name == "message_delta") return "end " + str(d["delta"]["stop_reason"]) + " " + json::dump(d["usage"]);
  if (name == "message_stop") return "message_stop";
  if (name == "error") return "error " + str(d["error"]["message"]);
  return "?" + event;
}

// Prints one fact per chunk, so the order of the checks matters. A finish reason hides any delta
// beside it, and a chunk with both a role and content prints only as role.
std::string chat_line(const std::string& event) {
  Value d = data_of(event);
  if (d.is_string()) return str(d);
  // Has to come before the choices are read, since an error chunk is told apart by its error
  // member alone.
  if (d.contains("error")) return "error " + str(d["error"]["message"]);
  const Value& choice = d["choices"][0];
  const Value& delta = choice["delta"];
  if (!choice["finish_reason"].is_null()) return "finish " + str(choice["finish_reason"]);
  if (delta.contains("role")) return "role";
  if (delta.contains("reasoning_content")) return "reasoning " + str(delta["reasoning_content"]);
  if (delta.contains("tool_calls")) return "tools " + json::dump(delta["tool_calls"]);
  if (delta.contains("content")) return "content " + str(delta["content"]);
  return "?" + event;
}

std::string responses_line(const std::string& event) {
  Value d = data_of(event);
  std::string type = str(d["type"]);
  // Not each event belongs to an output item, so the index may stay empty.
  std::string index = d.contains("output_index") ? str(d["output_index"]) : "";
  if (type == "response.created") return "created";
  if (type == "response.output_item.added" || type == "response.output_item.done") {
    const Value& item = d["item"];
    std::string kind = str(item["type"]);
    // Added and done events share one branch and differ by the sign. A call shows its id when
    // added, and its status and full arguments only when done.
    std::string sign = type == "response.output_item.added" ? "+" : "-";
    if (kind == "function_call") {
      if (sign == "+") return "+call " + index + " " + str(item["call_id"]) + " " + str(item["name"]);
      return "-call " + index + " " + str(item["status"]) + " " + str(item["name"]) + " " + str(item["arguments"]);
    }
    if (sign == "+") return "+" + kind + " " + index;
    return "-" + kind + " " + index + " " + str(item["status"]);
  }
  if (type == "response.reasoning_summary_part.added") return "+summary " + index;
  if (type == "response.reasoning_summary_text.delta") return "think " + index + " " + str(d["delta"]);
  if (type == "response.reasoning_summary_text.done") return "think.done " + index + " " + str(d["text"]);
  if (type == "response.reasoning_summary_part.done") return "summary.done " + index;
  if (type == "response.content_part.added") return "+part " + index;
  if (type == "response.output_text.delta") return "text " + index + " " + str(d["delta"]);
  if (type == "response.output_text.done") return "text.done " + index + " " + str(d["text"]);
  if (type == "response.content_part.done") return "part.done " + index;
  if (type == "response.function_call_arguments.delta") return "args " + index + " " + str(d["delta"]);
  if (type == "response.function_call_arguments.done") return "args.done " + index + " " + str(d["arguments"]);
  if (type == "response.completed" || type == "response.incomplete") {
    const Value& r = d["response"];
    std::string types;
    // Lists the item types in output order, joined by commas, so a missing or misplaced item shows
    // without printing its content.
    for (const Value& item : r["output"]) types += (types.empty() ? "" : ",") + str(item["type"]);
    std::string line = (type == "response.completed" ? "completed " : "incomplete ") + str(r["status"]) + " [" + types +
                       "] " + json::dump(r["usage"]);
    if (r.contains("incomplete_details")) line += " reason=" + str(r["incomplete_details"]["reason"]);
    return line;
  }
  return "?" + event;
}

}  // namespace

// Walks the text one character at a time and jumps 36 ahead on a match, so what stands before and
// after a uuid is kept. All uuids get the same mark, so the result cannot show whether two ids
// were equal.
std::string normalise_ids(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (uuid_at(text, i)) {
      out += "<uuid>";
      i += 36;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The record must not be null, because the finish callback writes through it. The two atomics and
// the release counter may be: the atomics are then created here, and releases simply go uncounted.
ConverterInputs test_inputs(std::vector<std::string> tools, std::uint64_t estimate,
                            std::shared_ptr<FinishRecord> record, std::shared_ptr<std::atomic<bool>> output_started,
                            std::shared_ptr<std::atomic<std::uint64_t>> prefill, std::shared_ptr<int> released) {
  ConverterInputs inputs;
  inputs.model = "qwen-test";
  inputs.context_window = 4096;
  inputs.declared_tool_names = std::move(tools);
  inputs.prompt_token_estimate = estimate;
  // The callback owns a share of the record, so writing to it stays valid however long the
  // converter lives. The call count lets a test see a second report, which would overwrite the
  // first one's values.
  inputs.on_finish = [record](std::string status, std::string summary, std::uint64_t elapsed_ms,
                              std::optional<std::uint64_t> input, std::optional<std::uint64_t> output) {
    ++record->calls;
    record->status = std::move(status);
    record->summary = std::move(summary);
    record->elapsed_ms = elapsed_ms;
    record->input = input;
    record->output = output;
  };
  if (!output_started) output_started = std::make_shared<std::atomic<bool>>(false);
  if (!prefill) prefill = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Built directly, without a registry. The release function stands in for unregistering and only
  // counts how often it runs.
  inputs.registration = StreamRegistration(output_started, prefill, [released] {
    if (released) ++*released;
  });
  return inputs;
}

// A fixed start time keeps any timestamp read from the clock the same on every run.
std::shared_ptr<ManualClock> test_clock() {
  return std::make_shared<ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
}

// The converter is built from the other members, so the class must declare them before it: members
// are initialised in the order of declaration, not in the order written here.
Harness::Harness(protocol::ClientProtocol protocol, std::vector<std::string> tools, std::uint64_t estimate)
    : converter(make_converter(
          protocol, test_inputs(std::move(tools), estimate, finish_record, output_started, prefill, released), clock)) {
}

// Returns the events in the order they were emitted. It runs the converter to its end, so a
// harness serves for one response.
std::vector<std::string> Harness::run(const std::vector<std::string>& chunks, const EndSpec& end) {
  std::vector<std::string> events;
  // Draining after each step moves the events out of the converter and replaces the ids on the
  // way.
  auto take = [&] {
    for (auto& e : converter->take_events()) events.push_back(normalise_ids(std::move(e)));
  };
  converter->open();
  take();
  for (const auto& chunk : chunks) {
    auto value = json::parse(chunk);
    // A chunk that does not parse marks the test as failed but does not stop it; the chunk is
    // skipped and the rest is still fed.
    EXPECT_TRUE(value.ok()) << chunk;
    if (!value) continue;
    // Fed as the stream driver feeds it; the chunk read must be the one the parsed tree gives.
    ChunkLine line = read_engine_sse_line("data: " + chunk);
    EXPECT_EQ(line.kind, LineKind::Json) << chunk;
    EXPECT_TRUE(line.chunk == engine_chunk_from_value(*value)) << chunk;
    converter->handle_chunk(line.chunk);
    take();
  }
  // The failure text is passed on only for a failed end; for other kinds the text in the end spec
  // is ignored.
  converter->close(end.kind, end.kind == EndKind::Failed ? std::optional<std::string>(end.failure) : std::nullopt);
  take();
  // Nothing is drained after this call, so the result holds only what opening, the chunks and
  // closing produced.
  converter->finish();
  return events;
}

// Gives one line per event, in the same order. The protocol must be the one the events were made
// for, since each formatter reads the member names of its own format.
std::vector<std::string> summarise(protocol::ClientProtocol protocol, const std::vector<std::string>& events) {
  std::vector<std::string> lines;
  for (const auto& e : events) {
    switch (protocol) {
      case protocol::ClientProtocol::Anthropic: lines.push_back(anthropic_line(e)); break;
      case protocol::ClientProtocol::OpenAiChat: lines.push_back(chat_line(e)); break;
      case protocol::ClientProtocol::OpenAiResponses: lines.push_back(responses_line(e)); break;
    }
  }
  return lines;
}

}  // namespace zv::stream::testing
