// The Chat Completions chunk stream: deltas, tool-call mapping, finish reasons and the error event.

#include <set>

#include "stream/stream_reader.hpp"
#include "stream/stream_test_util.hpp"

using namespace zv::stream;

namespace zv::stream::testing {
namespace {

// Feeds scripted engine chunks through the Chat Completions converter and compares what it writes.
// The table cases check summaries: a role chunk first, then deltas, then a finish chunk and
// [DONE], or an error event in place of both. The byte tests pin the exact text, and one of them
// runs the same chunks through three client protocols and rewrites the events with the generic
// JSON writer. The last test leaves the harness out and calls open, handle_chunk, close and
// take_events itself, with a clock of its own.
class ChatStream : public ::testing::TestWithParam<Case> {};

TEST_P(ChatStream, WritesTheExpectedChunks) {
  const Case& c = GetParam();
  Harness h(protocol::ClientProtocol::OpenAiChat, c.tools);
  EXPECT_EQ(summarise(protocol::ClientProtocol::OpenAiChat, h.run(c.chunks, c.end)), c.expected);
  EXPECT_EQ(h.finish_record->calls, 1);
}

// The finish reason is worked out from the engine's reason and the calls sent. Without a call,
// content_filter passes unchanged; after a call, stop becomes tool_calls, and length stays only if
// arguments were cut, as in {"a":. An index that is negative or fractional becomes 0, and a call
// recovered from held text after index 2 takes 3. Held white space is kept and joined to the prose
// after it: a line break, two spaces and " ok" leave as one piece. Prose after held markup loses
// its leading white space but keeps the trailing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatStream,
    ::testing::Values(
        Case{"done_only", {}, {}, completed(), {"role", "finish stop", "[DONE]"}},
        Case{"two_pieces_engine_reason",
             {},
             {content("Hel"), content("lo"), finish("stop")},
             completed(),
             {"role", "content Hel", "content lo", "finish stop", "[DONE]"}},
        Case{"reasoning_then_text",
             {},
             {reasoning("hm"), content("ok")},
             completed(),
             {"role", "reasoning hm", "content ok", "finish stop", "[DONE]"}},
        Case{"engine_reason_passed_on",
             {},
             {content("x"), finish("content_filter")},
             completed(),
             {"role", "content x", "finish content_filter", "[DONE]"}},
        Case{"engine_tool_call_first_then_fragments",
             {},
             {tool(0, "call_1", "run", ""), tool(0, "", "", "{\"cmd\":"), tool(0, "", "", "\"ls\"}"), finish("stop")},
             completed(),
             {"role", R"(tools [{"function":{"arguments":"","name":"run"},"id":"call_1","index":0,"type":"function"}])",
              R"(tools [{"function":{"arguments":"{\"cmd\":","name":""},"index":0}])",
              R"(tools [{"function":{"arguments":"\"ls\"}","name":""},"index":0}])", "finish tool_calls", "[DONE]"}},
        Case{"odd_entries",
             {},
             {tool_calls(R"([{"index":-2,"id":"","function":{"name":"run"}},{"index":1.5},7])")},
             completed(),
             {"role", R"(tools [{"function":{"arguments":"","name":"run"},"index":0},{"index":0},{"index":0}])",
              "finish tool_calls", "[DONE]"}},
        Case{"empty_tool_calls_array_sends_nothing",
             {},
             {tool_calls("[]"), finish("tool_calls")},
             completed(),
             {"role", "finish tool_calls", "[DONE]"}},
        Case{"length_after_cut_arguments",
             {},
             {tool(0, "c", "run", "{\"a\":"), finish("length")},
             completed(),
             {"role",
              R"(tools [{"function":{"arguments":"{\"a\":","name":"run"},"id":"c","index":0,"type":"function"}])",
              "finish length", "[DONE]"}},
        Case{"stop_after_cut_arguments",
             {},
             {tool(0, "c", "run", "{\"a\":"), finish("stop")},
             completed(),
             {"role",
              R"(tools [{"function":{"arguments":"{\"a\":","name":"run"},"id":"c","index":0,"type":"function"}])",
              "finish tool_calls", "[DONE]"}},
        Case{"empty_fragment_of_another_index_is_no_cut_call",
             {},
             {tool(0, "c", "run", "{}"), tool(1, "d", "run", ""), finish("length")},
             completed(),
             {"role", R"(tools [{"function":{"arguments":"{}","name":"run"},"id":"c","index":0,"type":"function"}])",
              R"(tools [{"function":{"arguments":"","name":"run"},"id":"d","index":1,"type":"function"}])",
              "finish tool_calls", "[DONE]"}},
        Case{"kill_switch_before_output", {}, {}, aborted(), {"role", "finish length", "[DONE]"}},
        Case{"read_error_mid_answer",
             {},
             {content("par")},
             failed("stream read failed mid-response: x (y)"),
             {"role", "content par", "error Zorvane: stream read failed mid-response: x (y)"}},
        Case{"failure_after_tool_call",
             {},
             {tool(0, "c", "run", "{}")},
             failed("boom"),
             {"role", R"(tools [{"function":{"arguments":"{}","name":"run"},"id":"c","index":0,"type":"function"}])",
              "finish tool_calls", "[DONE]"}},
        Case{"content_number_as_text_and_parts_ignored",
             {},
             {delta_chunk(Value{{"content", 4.5}}),
              delta_chunk(Value{{"content", Value::array({Value{{"text", "x"}, {"type", "text"}}})}}),
              delta_chunk(Value{{"content", nullptr}, {"reasoning_content", 3}})},
             completed(),
             {"role", "content 4.5", "finish stop", "[DONE]"}},
        Case{"usage_only_chunk_sends_nothing", {}, {usage(10, 2)}, completed(), {"role", "finish stop", "[DONE]"}},
        Case{"json_call_without_declared_tools_streams_as_text",
             {},
             {content("{\"name\":\"run\"}")},
             completed(),
             {"role", "content {\"name\":\"run\"}", "finish stop", "[DONE]"}},
        Case{
            "held_json_becomes_tool_call",
            kTools,
            {content("{\"name\":\"get_weather\","), content("\"arguments\":\"{\\\"city\\\":\\\"Rome\\\"}\"}")},
            completed(),
            {"role",
             R"(tools [{"function":{"arguments":"{\"city\":\"Rome\"}","name":"get_weather"},"id":"call_<uuid>","index":0,"type":"function"}])",
             "finish tool_calls", "[DONE]"}},
        Case{"recovered_call_takes_next_free_index",
             kTools,
             {tool(2, "e", "run", "{}"), content("{\"name\":\"run\",\"parameters\":{\"x\":1}}")},
             completed(),
             {"role", R"(tools [{"function":{"arguments":"{}","name":"run"},"id":"e","index":2,"type":"function"}])",
              R"(tools [{"function":{"arguments":"{}","name":"run"},"id":"call_<uuid>","index":3,"type":"function"}])",
              "finish tool_calls", "[DONE]"}},
        Case{"held_markup_keeps_only_prose",
             kTools,
             {content("\n<tool_call>{\"name\":\"run\"}"), content("</tool_call>\n\nDone here.")},
             completed(),
             {"role", "content Done here.", "finish stop", "[DONE]"}},
        Case{"held_white_space_over_many_chunks_then_a_call",
             kTools,
             {content("\n"), content(" \u3000"), content("\t{\"name\":\"run\"}")},
             completed(),
             {"role",
              R"(tools [{"function":{"arguments":"{}","name":"run"},"id":"call_<uuid>","index":0,"type":"function"}])",
              "finish tool_calls", "[DONE]"}},
        Case{"held_white_space_over_many_chunks_then_prose",
             kTools,
             {content("\n"), content("  "), content(" ok"), content(" more")},
             completed(),
             {"role", "content \n   ok", "content  more", "finish stop", "[DONE]"}},
        Case{"held_markup_prose_starts_after_the_later_closing_tag",
             kTools,
             {content("<function=run></tool_call> a </function>\n tail ")},
             completed(),
             {"role", "content tail ", "finish stop", "[DONE]"}},
        Case{"held_json_call_with_unparsable_arguments_gets_empty_object",
             kTools,
             {content("{\"name\":\"run\",\"arguments\":\"not json\"}")},
             completed(),
             {"role",
              R"(tools [{"function":{"arguments":"{}","name":"run"},"id":"call_<uuid>","index":0,"type":"function"}])",
              "finish tool_calls", "[DONE]"}},
        Case{"held_prose_released_then_streams",
             kTools,
             {content("Hi"), content(" <tool_call>")},
             completed(),
             {"role", "content Hi", "content  <tool_call>", "finish stop", "[DONE]"}},
        Case{"held_brace_text_goes_out_whole_at_end",
             kTools,
             {content("{not"), content(" json} ok")},
             completed(),
             {"role", "content {not json} ok", "finish stop", "[DONE]"}},
        Case{"held_text_resolved_before_failure_event",
             kTools,
             {content("{\"x\":1}")},
             failed("stalled"),
             {"role", "content {\"x\":1}", "error Zorvane: stalled"}}),
    [](const auto& info) { return info.param.name; });

TEST(ChatStreamBytes, ChunksAndErrorsHaveTheirExactShape) {
  Harness h(protocol::ClientProtocol::OpenAiChat);
  auto events = h.run({content("Hi")}, failed("boom"));
  // ASSERT, because the fixed positions read below would lie past the end of a shorter list. The
  // three are the role chunk, the content and the error.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            "data: "
            R"({"choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}],)"
            R"("created":1700000000,"id":"chatcmpl-<uuid>","model":"qwen-test","object":"chat.completion.chunk"})"
            "\n\n");
  // Being the third of three events, the error takes the place of both the finish chunk and
  // [DONE]. Unlike the chunks, it carries no id, created or model.
  EXPECT_EQ(events[2],
            "data: "
            R"({"error":{"code":null,"message":"Zorvane: boom","param":null,"type":"api_error"}})"
            "\n\n");

  Harness ok(protocol::ClientProtocol::OpenAiChat);
  auto closing = ok.run({});
  // A completed ending without an engine reason counts as stop, and the delta is an empty object,
  // not left out.
  EXPECT_EQ(closing[1],
            "data: "
            R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],)"
            R"("created":1700000000,"id":"chatcmpl-<uuid>","model":"qwen-test","object":"chat.completion.chunk"})"
            "\n\n");
  EXPECT_EQ(closing[2], "data: [DONE]\n\n");
}

// Compares each kind of delta byte for byte, including quotes that must be escaped and tool-call
// entries that lack some or all of their members.
TEST(ChatStreamBytes, ContentAndToolCallChunksHaveTheirExactShape) {
  Harness h(protocol::ClientProtocol::OpenAiChat);
  auto events = h.run({content("Hi \"x\""), reasoning("r"), tool(0, "call_1", "Bash", "{\"a\":1}"),
                       tool_calls(R"([{"index":1,"function":{"name":"Read"}},7,{"index":2,"id":"c2"}])")});
  // Role, text, reasoning, two tool-call chunks, finish and [DONE] make 7; the chunk with three
  // entries stays one event.
  ASSERT_EQ(events.size(), 7u);
  // The part shared by the four delta chunks. It starts after the brace that closes delta, so each
  // expected text below must close its own delta.
  const std::string tail =
      R"(,"finish_reason":null,"index":0}],"created":1700000000,"id":"chatcmpl-<uuid>","model":"qwen-test",)"
      R"("object":"chat.completion.chunk"})"
      "\n\n";
  EXPECT_EQ(events[1],
            "data: "
            R"({"choices":[{"delta":{"content":"Hi \"x\""})" +
                tail);
  EXPECT_EQ(events[2],
            "data: "
            R"({"choices":[{"delta":{"reasoning_content":"r"})" +
                tail);
  EXPECT_EQ(events[3],
            "data: "
            R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"Bash"},)"
            R"("id":"call_1","index":0,"type":"function"}]})" +
                tail);
  // Each entry is filled in by what it has. A name without arguments gets an empty arguments
  // string, an id brings type function with it, and the bare 7 shrinks to index 0 alone, keeping
  // its place in the array.
  EXPECT_EQ(events[4],
            "data: "
            R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"","name":"Read"},"index":1},)"
            R"({"index":0},{"id":"c2","index":2,"type":"function"}]})" +
                tail);
}

// Content events are written from their fixed shape, not through a tree: in every protocol they must be the
// very bytes the generic writer gives for the same data (members in byte order, the same escapes).
TEST(StreamDeltaBytes, AreWhatTheGenericWriterGives) {
  // The input covers what a fixed-shape writer could escape differently: quotes, backslashes, a
  // slash, control characters, 0x7f and multi-byte characters, spread over text, reasoning,
  // arguments and even a call's id and name. It also has incomplete entries, a bare 7, and text
  // and reasoning that return after the calls.
  const std::vector<std::string> chunks{
      reasoning("think \"hard\"\n\\ / \u00e9 \xf0\x9f\x98\x80 \x01 \x7f"),
      content("Hi </tool> \xe2\x80\xa8 \t\r\b\f"),
      tool_calls(R"([{"index":0,"id":"call_\"1","type":"function","function":{"name":"Ba\nsh","arguments":""}}])"),
      tool_calls(R"([{"index":0,"function":{"arguments":"{\"cmd\": \"ls \\\"a\\\"\"}"}},)"
                 R"({"index":1,"function":{"name":"Read"}},7,{"index":2,"id":"c2"}])"),
      content("more"),
      reasoning("late"),
      finish("length"),
      usage(3, 4, 1)};
  for (auto protocol : {protocol::ClientProtocol::Anthropic, protocol::ClientProtocol::OpenAiChat,
                        protocol::ClientProtocol::OpenAiResponses}) {
    Harness h(protocol);
    for (const std::string& event : h.run(chunks)) {
      // Anthropic events have an event line first, so the payload is searched for, not taken from
      // a fixed offset.
      const auto at = event.find("data: ");
      ASSERT_NE(at, std::string::npos) << event;
      // The 8 is the 6 characters of the prefix plus the 2 line breaks at the end. With the prefix
      // at 0, an event of 10 characters leaves a payload of 2, such as {}.
      const std::string data = event.substr(at + 6, event.size() - at - 8);
      if (data == "[DONE]") continue;
      auto value = json::parse(data);
      ASSERT_TRUE(value.ok()) << event;
      // Parsing and dumping again gives the generic writer's form, so equality proves the same
      // member order, spacing and escapes without a literal for each event.
      EXPECT_EQ(json::dump(*value), data);
    }
  }
}

TEST(ChatStreamBytes, EveryChunkOfAStreamSharesIdAndCreated) {
  // Five seconds before 1970, to see that a negative time is written as 0 and not as -5.
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  auto converter = make_chat_converter(test_inputs({}, 1, std::make_shared<FinishRecord>()), clock);
  // The converter is driven in the order a stream goes: open gives the role chunk, close adds the
  // finish chunk and [DONE], and take_events then hands over all that was collected.
  converter->open();
  converter->handle_chunk(json::parse(content("a")).value());
  converter->close(EndKind::Completed);
  auto events = converter->take_events();
  std::set<std::string> ids;
  // Stops before the last event, which is [DONE] and not JSON; the role, content and finish chunks
  // remain.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    auto data = json::parse(events[i].substr(6)).value();
    ids.insert(data["id"].get<std::string>());
    EXPECT_EQ(data["created"], 0) << "a clock before 1970 gives 0";
  }
  // A set drops repeats, so one entry means all ids were equal; a stream without chunks would give
  // 0 and fail too.
  EXPECT_EQ(ids.size(), 1u);
}

}  // namespace
}  // namespace zv::stream::testing
