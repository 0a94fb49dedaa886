// The Anthropic Messages event stream: block numbering, stop reasons, errors and held-back text.

#include "stream/stream_test_util.hpp"

using namespace zv::stream;

namespace zv::stream::testing {
namespace {

// Feeds scripted engine chunks and a chosen ending through a harness and compares the Anthropic
// events that come out. The table cases go through summarise, which shortens each event to one
// readable line, while the two byte tests compare the raw text with its event and data lines.
// Together they pin one layout: a start, content blocks numbered from 0 with each one stopped
// before the next opens, then either a closing reason and message_stop, or an error event with
// neither.
class AnthropicStream : public ::testing::TestWithParam<Case> {};

// Runs one table case from first event to last. The whole list is compared, so an extra, missing
// or misplaced event fails as surely as a wrong one.
TEST_P(AnthropicStream, WritesTheExpectedEvents) {
  const Case& c = GetParam();
  // The case's declared tools decide whether text may be held back. With kTools, text that starts
  // like a call waits: a JSON call to run becomes a tool_use block, while one to Run matches no
  // declared tool and goes out as text in one piece. With no tools, the same kind of JSON streams
  // as text straight away.
  Harness h(protocol::ClientProtocol::Anthropic, c.tools);
  EXPECT_EQ(summarise(protocol::ClientProtocol::Anthropic, h.run(c.chunks, c.end)), c.expected);
  // The finish must be recorded once however the stream ends, so the count is checked for failed
  // and aborted cases as well as completed ones.
  EXPECT_EQ(h.finish_record->calls, 1);
}

// Block numbers follow output order, not the engine's index: calls 0, 1, 0 give blocks 0, 1, 2,
// and block 2 repeats id a1 and name run because the later zz and other are ignored. After a
// failure, text alone gives an error event, complete arguments {} give tool_use, and the cut
// {"cmd":"l gives max_tokens. A kill switch after text gives max_tokens without an error. A finish
// of length after complete arguments still gives tool_use. A message left without content, as when
// held markup is dropped, still gets one empty text block.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnthropicStream,
    ::testing::Values(
        Case{"done_only",
             {},
             {},
             completed(),
             {"start", "block 0 text", "stop 0", "end end_turn " + kNoUsage, "message_stop"}},
        Case{"reasoning_only",
             {},
             {reasoning("hmm"), reasoning(" ok")},
             completed(),
             {"start", "block 0 thinking", "delta 0 thinking hmm", "delta 0 thinking  ok", "stop 0",
              "end end_turn " + kNoUsage, "message_stop"}},
        Case{"reasoning_text_reasoning",
             {},
             {reasoning("a"), content("b"), reasoning("c")},
             completed(),
             {"start", "block 0 thinking", "delta 0 thinking a", "stop 0", "block 1 text", "delta 1 text b", "stop 1",
              "block 2 thinking", "delta 2 thinking c", "stop 2", "end end_turn " + kNoUsage, "message_stop"}},
        Case{"reasoning_and_text_in_one_chunk",
             {},
             {delta_chunk(Value{{"content", "yes"}, {"reasoning_content", "think"}})},
             completed(),
             {"start", "block 0 thinking", "delta 0 thinking think", "stop 0", "block 1 text", "delta 1 text yes",
              "stop 1", "end end_turn " + kNoUsage, "message_stop"}},
        Case{"text_tool_text",
             {},
             {content("Let me look."), tool(0, "call_9", "run", "{\"cmd\":"), tool(0, "", "", "\"ls\"}"),
              content("Done."), finish("tool_calls")},
             completed(),
             {"start", "block 0 text", "delta 0 text Let me look.", "stop 0", "block 1 tool_use call_9 run",
              "delta 1 json {\"cmd\":", "delta 1 json \"ls\"}", "stop 1", "block 2 text", "delta 2 text Done.",
              "stop 2", "end tool_use " + kNoUsage, "message_stop"}},
        Case{"interleaved_calls_keep_their_identity",
             {},
             {tool(0, "a1", "run", "{"), tool(1, "", "get_weather", "{}"), tool(0, "zz", "other", "}")},
             completed(),
             {"start", "block 0 tool_use a1 run", "delta 0 json {", "stop 0",
              "block 1 tool_use toolu_<uuid> get_weather", "delta 1 json {}", "stop 1", "block 2 tool_use a1 run",
              "delta 2 json }", "stop 2", "end tool_use " + kNoUsage, "message_stop"}},
        Case{"odd_indexes_and_arguments",
             {},
             {tool_calls(R"([{"index":-1,"id":"","function":{"name":"run","arguments":{"x":1}}}])"),
              tool_calls(R"([{"index":1.0,"function":{"arguments":""}}])"),
              tool_calls(R"([{"function":{"arguments":"{}"}}])")},
             completed(),
             {"start", "block 0 tool_use toolu_<uuid> run", "delta 0 json {}", "stop 0", "end tool_use " + kNoUsage,
              "message_stop"}},
        Case{"failure_before_content",
             {},
             {},
             failed("stream stalled — no new data for 5s"),
             {"start", "block 0 text", "stop 0", "error Zorvane: stream stalled — no new data for 5s"}},
        Case{"failure_mid_text",
             {},
             {content("Hel")},
             failed("boom"),
             {"start", "block 0 text", "delta 0 text Hel", "stop 0", "error Zorvane: boom"}},
        Case{"failure_after_complete_tool_call",
             {},
             {tool(0, "c", "run", "{}")},
             failed("boom"),
             {"start", "block 0 tool_use c run", "delta 0 json {}", "stop 0", "end tool_use " + kNoUsage,
              "message_stop"}},
        Case{"failure_inside_tool_arguments",
             {},
             {tool(0, "c", "run", "{\"cmd\":\"l")},
             failed("boom"),
             {"start", "block 0 tool_use c run", "delta 0 json {\"cmd\":\"l", "stop 0", "end max_tokens " + kNoUsage,
              "message_stop"}},
        Case{"kill_switch_mid_text",
             {},
             {content("Hel")},
             aborted(),
             {"start", "block 0 text", "delta 0 text Hel", "stop 0", "end max_tokens " + kNoUsage, "message_stop"}},
        Case{"length_without_tool",
             {},
             {content("a"), finish("length")},
             completed(),
             {"start", "block 0 text", "delta 0 text a", "stop 0", "end max_tokens " + kNoUsage, "message_stop"}},
        Case{"length_with_complete_tool",
             {},
             {tool(0, "c", "run", "{}"), finish("length")},
             completed(),
             {"start", "block 0 tool_use c run", "delta 0 json {}", "stop 0", "end tool_use " + kNoUsage,
              "message_stop"}},
        Case{"usage_reported",
             {},
             {content("a"), usage(100, 20, 64)},
             completed(),
             {"start", "block 0 text", "delta 0 text a", "stop 0",
              R"(end end_turn {"cache_read_input_tokens":64,"input_tokens":100,"output_tokens":20})", "message_stop"}},
        Case{"text_tool_call_from_held_json",
             kTools,
             {content("{\"name\":\"get_weather\","), content("\"arguments\":{\"unit\":\"c\",\"city\":\"Oslo\"}}")},
             completed(),
             {"start", "block 0 tool_use toolu_<uuid> get_weather", R"(delta 0 json {"city":"Oslo","unit":"c"})",
              "stop 0", "end tool_use " + kNoUsage, "message_stop"}},
        Case{"text_tool_call_after_engine_call_gets_its_own_block",
             kTools,
             {tool(0, "e1", "run", "{}"), content("{\"name\":\"run\",\"arguments\":{}}")},
             failed("boom"),
             {"start", "block 0 tool_use e1 run", "delta 0 json {}", "stop 0", "block 1 tool_use toolu_<uuid> run",
              "delta 1 json {}", "stop 1", "end tool_use " + kNoUsage, "message_stop"}},
        Case{"held_markup_without_prose_sends_empty_block",
             kTools,
             {content("<tool_"), content("call>{\"name\":\"x\"}</tool_call>")},
             completed(),
             {"start", "block 0 text", "stop 0", "end end_turn " + kNoUsage, "message_stop"}},
        Case{"reasoning_goes_out_while_text_is_held",
             kTools,
             {content("<tool_call>"), reasoning("why"), content("</tool_call>\n\nAll set.")},
             completed(),
             {"start", "block 0 thinking", "delta 0 thinking why", "stop 0", "block 1 text", "delta 1 text All set.",
              "stop 1", "end end_turn " + kNoUsage, "message_stop"}},
        Case{"held_text_released_when_not_markup",
             kTools,
             {content(" "), content("Sure"), content("!")},
             completed(),
             {"start", "block 0 text", "delta 0 text  Sure", "delta 0 text !", "stop 0", "end end_turn " + kNoUsage,
              "message_stop"}},
        Case{"angle_bracket_and_letter_released_at_once",
             kTools,
             {content("<b>"), content(" bold")},
             completed(),
             {"start", "block 0 text", "delta 0 text <b>", "delta 0 text  bold", "stop 0", "end end_turn " + kNoUsage,
              "message_stop"}},
        Case{"json_call_without_declared_tools_streams_as_text",
             {},
             {content("{\"name\":\"run\"}")},
             completed(),
             {"start", "block 0 text", "delta 0 text {\"name\":\"run\"}", "stop 0", "end end_turn " + kNoUsage,
              "message_stop"}},
        Case{"held_json_for_undeclared_tool_goes_out_whole",
             kTools,
             {content("{\"name\":\"Run\","), content("\"arguments\":{}}")},
             completed(),
             {"start", "block 0 text", "delta 0 text {\"name\":\"Run\",\"arguments\":{}}", "stop 0",
              "end end_turn " + kNoUsage, "message_stop"}}),
    [](const auto& info) { return info.param.name; });

// Pins the raw text of a plain answer. Each event has an event line, a data line and an empty
// line, and the event name equals the type member of its JSON. Members stand in byte order at
// every level, for example delta, index, type, so a change of member order fails here.
TEST(AnthropicStreamBytes, EventsAreNamedWithByteOrderedCompactJson) {
  Harness h(protocol::ClientProtocol::Anthropic);
  auto events = h.run({content("Hi")});
  // The opening event reports 0 input tokens and the closing message_delta 7, although the script
  // has no usage chunk: the count does not have to come from the engine.
  std::vector<std::string> expected = {
      "event: message_start\ndata: "
      R"({"message":{"content":[],"id":"msg_<uuid>","model":"qwen-test","role":"assistant","stop_reason":null,)"
      R"("stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})"
      "\n\n",
      "event: content_block_start\ndata: "
      R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"
      "\n\n",
      "event: content_block_delta\ndata: "
      R"({"delta":{"text":"Hi","type":"text_delta"},"index":0,"type":"content_block_delta"})"
      "\n\n",
      "event: content_block_stop\ndata: "
      R"({"index":0,"type":"content_block_stop"})"
      "\n\n",
      "event: message_delta\ndata: "
      R"({"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta",)"
      R"("usage":{"input_tokens":7,"output_tokens":0}})"
      "\n\n",
      "event: message_stop\ndata: "
      R"({"type":"message_stop"})"
      "\n\n"};
  EXPECT_EQ(events, expected);
}

// Pins the shapes a plain text answer never shows: a tool block's start, its argument delta and
// the error event.
TEST(AnthropicStreamBytes, ToolUseAndErrorEventShapes) {
  Harness tool_stream(protocol::ClientProtocol::Anthropic);
  auto events = tool_stream.run({tool(0, "c1", "run", "{}")});
  // Index 0 holds message_start, so the block's start is at 1. Its input is an empty object
  // whatever the call's arguments are, because those follow in deltas.
  EXPECT_EQ(events[1],
            "event: content_block_start\ndata: "
            R"({"content_block":{"id":"c1","input":{},"name":"run","type":"tool_use"},"index":0,)"
            R"("type":"content_block_start"})"
            "\n\n");
  // The arguments travel as a JSON string, here "{}" in quotes, not as a nested object, so that
  // pieces which are not valid JSON by themselves, such as {"cmd":, can be sent as they come.
  EXPECT_EQ(events[2],
            "event: content_block_delta\ndata: "
            R"({"delta":{"partial_json":"{}","type":"input_json_delta"},"index":0,"type":"content_block_delta"})"
            "\n\n");

  Harness failing(protocol::ClientProtocol::Anthropic);
  auto failed_events = failing.run({}, failed("boom"));
  // An empty text block is opened and stopped before the error, so the test looks at the last
  // event instead of a fixed position. This also shows that no message_stop follows the error.
  EXPECT_EQ(failed_events.back(),
            "event: error\ndata: "
            R"({"error":{"message":"Zorvane: boom","type":"api_error"},"type":"error"})"
            "\n\n");
}

}  // namespace
}  // namespace zv::stream::testing
