// The Responses event stream: items, output indexes, function calls and the final event.

#include "stream/stream_test_util.hpp"

using namespace zv::stream;

namespace zv::stream::testing {
namespace {

// Plays scripted engine chunks through the OpenAI Responses converter and checks the events it
// writes. The table cases run through a harness that feeds the chunks and then an ending
// (completed, failed or aborted); the events are reduced to short summary lines and compared as
// one ordered list. Two further tests leave the summary out: one compares raw event bytes, the
// other drives the converter directly to see its real ids. Small helpers build the expected lists,
// because many cases share the same run of events for a message without text.
const std::string kResponsesNoUsage = R"({"input_tokens":7,"output_tokens":0,"total_tokens":7})";

// Case is the shared struct of the stream tests, filled in the order name, declared tools, chunks,
// ending, expected lines. The fixture holds no state; a fresh Harness is built in the test body
// for every case.
class ResponsesStream : public ::testing::TestWithParam<Case> {};

// The whole list is compared, so a missing, extra or reordered event fails the case just as a
// wrong text does.
TEST_P(ResponsesStream, WritesTheExpectedEvents) {
  const Case& c = GetParam();
  // The declared tools matter to the result: with kTools, text that looks like a call is held back
  // and may become a function call, while with an empty list the same kind of text streams out at
  // once.
  Harness h(protocol::ClientProtocol::OpenAiResponses, c.tools);
  // In the summary lines "+" opens an item or part, "-" closes an item with its status, and the
  // number is the output index. "text 1 Hi" is a delta, "text.done 1 Hi!" the full text gathered
  // so far.
  EXPECT_EQ(summarise(protocol::ClientProtocol::OpenAiResponses, h.run(c.chunks, c.end)), c.expected);
  // The finish must be recorded exactly once, whichever way the stream ended: completed, failed or
  // aborted.
  EXPECT_EQ(h.finish_record->calls, 1);
}

// The closing events of an empty message item at output index `i` with status `s`.
std::vector<std::string> empty_message(const std::string& i, const std::string& s) {
  // There is no text delta between the opening and the done event. The "text.done" line keeps a
  // trailing space because the text after it is empty: for index 0 it is "text.done 0 ", and the
  // comparison needs that space.
  return {"+message " + i, "+part " + i, "text.done " + i + " ", "part.done " + i, "-message " + i + " " + s};
}

// Flattens groups of lines into one list in the order given, so a case can place empty_message()
// between literal lines, for example after a call's deltas and before its args.done.
std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Output indexes follow the order in which items open, not the engine's call index: in
// calls_close_in_first_seen_order engine call 2 gets output 0 and engine call 0 gets output 1.
// Calls stay open until the end and close after the message, which is added empty if no text came.
// After a "length" finish the arguments decide the last line: "{}" keeps it at completed with no
// reason, while {"a or an empty string makes it incomplete with max_output_tokens. If one of two
// calls is cut, the whole response counts as cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponsesStream,
    ::testing::Values(
        Case{"done_only",
             {},
             {},
             completed(),
             join({{"created"},
                   empty_message("0", "completed"),
                   {"completed completed [message] " + kResponsesNoUsage}})},
        Case{
            "reasoning_then_text",
            {},
            {reasoning("a"), reasoning("b"), content("Hi"), content("!"), usage(100, 20, 64)},
            completed(),
            {"created", "+reasoning 0", "+summary 0", "think 0 a", "think 0 b", "think.done 0 ab", "summary.done 0",
             "-reasoning 0 completed", "+message 1", "+part 1", "text 1 Hi", "text 1 !", "text.done 1 Hi!",
             "part.done 1", "-message 1 completed",
             R"(completed completed [reasoning,message] {"input_tokens":100,"input_tokens_details":{"cached_tokens":64},"output_tokens":20,"total_tokens":120})"}},
        Case{"reasoning_then_call_no_text",
             {},
             {reasoning("plan"), tool(0, "call_e", "run", ""), tool(0, "", "", "{\"a\":"), tool(0, "", "", "1}")},
             completed(),
             join({{"created", "+reasoning 0", "+summary 0", "think 0 plan", "think.done 0 plan", "summary.done 0",
                    "-reasoning 0 completed", "+call 1 call_e run", "args 1 {\"a\":", "args 1 1}"},
                   empty_message("2", "completed"),
                   {"args.done 1 {\"a\":1}", "-call 1 completed run {\"a\":1}",
                    "completed completed [reasoning,function_call,message] " + kResponsesNoUsage}})},
        Case{"call_then_text",
             {},
             {tool(0, "", "", "{}"), content("Here"), tool(0, "late", "run", "")},
             completed(),
             {"created", "+call 0 call_<uuid> ", "args 0 {}", "+message 1", "+part 1", "text 1 Here",
              "text.done 1 Here", "part.done 1", "-message 1 completed", "args.done 0 {}", "-call 0 completed run {}",
              "completed completed [function_call,message] " + kResponsesNoUsage}},
        Case{"calls_close_in_first_seen_order",
             {},
             {tool(2, "c2", "run", "{}"),
              tool_calls(R"([{"index":0,"id":"c0","function":{"name":"get_weather","arguments":"{}"}}])")},
             completed(),
             join({{"created", "+call 0 c2 run", "args 0 {}", "+call 1 c0 get_weather", "args 1 {}"},
                   empty_message("2", "completed"),
                   {"args.done 0 {}", "-call 0 completed run {}", "args.done 1 {}", "-call 1 completed get_weather {}",
                    "completed completed [function_call,function_call,message] " + kResponsesNoUsage}})},
        Case{"text_reasoning_text_after_close",
             {},
             {content("a"), reasoning("r"), content("b"), reasoning("late")},
             completed(),
             {"created", "+message 0", "+part 0", "text 0 a", "+reasoning 1", "+summary 1", "think 1 r",
              "think.done 1 r", "summary.done 1", "-reasoning 1 completed", "text 0 b", "text.done 0 ab", "part.done 0",
              "-message 0 completed", "completed completed [message,reasoning] " + kResponsesNoUsage}},
        Case{"length_without_calls",
             {},
             {reasoning("r"), finish("length")},
             completed(),
             join({{"created", "+reasoning 0", "+summary 0", "think 0 r", "think.done 0 r", "summary.done 0",
                    "-reasoning 0 incomplete"},
                   empty_message("1", "incomplete"),
                   {"incomplete incomplete [reasoning,message] " + kResponsesNoUsage + " reason=max_output_tokens"}})},
        Case{"length_with_complete_call",
             {},
             {tool(0, "c", "run", "{}"), finish("length")},
             completed(),
             join({{"created", "+call 0 c run", "args 0 {}"},
                   empty_message("1", "incomplete"),
                   {"args.done 0 {}", "-call 0 incomplete run {}",
                    "completed incomplete [function_call,message] " + kResponsesNoUsage}})},
        Case{"length_with_cut_call",
             {},
             {tool(0, "c", "run", "{\"a"), finish("length")},
             completed(),
             join({{"created", "+call 0 c run", "args 0 {\"a"},
                   empty_message("1", "incomplete"),
                   {"args.done 0 {\"a", "-call 0 incomplete run {\"a",
                    "incomplete incomplete [function_call,message] " + kResponsesNoUsage +
                        " reason=max_output_tokens"}})},
        Case{"call_with_empty_arguments_fails_the_test",
             {},
             {tool(0, "c", "run", ""), finish("length")},
             completed(),
             join({{"created", "+call 0 c run"},
                   empty_message("1", "incomplete"),
                   {"args.done 0 ", "-call 0 incomplete run ",
                    "incomplete incomplete [function_call,message] " + kResponsesNoUsage +
                        " reason=max_output_tokens"}})},
        Case{
            "name_filled_once",
            {},
            {tool_calls(
                 R"([{"index":0,"function":{"arguments":"{"}},{"index":1.0,"function":{"name":"run","arguments":"}"}}])"),
             tool(0, "", "other", "")},
            completed(),
            join({{"created", "+call 0 call_<uuid> ", "args 0 {", "args 0 }"},
                  empty_message("1", "completed"),
                  {"args.done 0 {}", "-call 0 completed run {}",
                   "completed completed [function_call,message] " + kResponsesNoUsage}})},
        Case{"failure_before_anything",
             {},
             {},
             failed("stream stalled — no new data for 3s"),
             join({{"created"},
                   empty_message("0", "incomplete"),
                   {"incomplete incomplete [message] " + kResponsesNoUsage +
                    " reason=stream stalled — no new data for 3s"}})},
        Case{"kill_switch_mid_answer",
             {},
             {content("par")},
             aborted(),
             {"created", "+message 0", "+part 0", "text 0 par", "text.done 0 par", "part.done 0",
              "-message 0 incomplete",
              "incomplete incomplete [message] " + kResponsesNoUsage + " reason=aborted by the Zorvane kill switch"}},
        Case{"kill_switch_after_complete_call",
             {},
             {tool(0, "c", "run", "{}")},
             aborted(),
             join({{"created", "+call 0 c run", "args 0 {}"},
                   empty_message("1", "incomplete"),
                   {"args.done 0 {}", "-call 0 incomplete run {}",
                    "completed incomplete [function_call,message] " + kResponsesNoUsage}})},
        Case{"reasoning_closed_mid_stream_listed_with_end_status",
             {},
             {reasoning("r"), content("t")},
             failed("x"),
             {"created", "+reasoning 0", "+summary 0", "think 0 r", "think.done 0 r", "summary.done 0",
              "-reasoning 0 completed", "+message 1", "+part 1", "text 1 t", "text.done 1 t", "part.done 1",
              "-message 1 incomplete", "incomplete incomplete [reasoning,message] " + kResponsesNoUsage + " reason=x"}},
        Case{"held_json_becomes_last_function_call",
             kTools,
             {tool(0, "c", "run", "{}"), content("{\"name\":\"get_weather\",\"arguments\":{\"z\":1,\"a\":2}}")},
             completed(),
             join({{"created", "+call 0 c run", "args 0 {}"},
                   empty_message("1", "completed"),
                   {"args.done 0 {}", "-call 0 completed run {}", "+call 2 call_<uuid> get_weather",
                    R"(args 2 {"a":2,"z":1})", R"(args.done 2 {"a":2,"z":1})",
                    R"(-call 2 completed get_weather {"a":2,"z":1})",
                    "completed completed [function_call,message,function_call] " + kResponsesNoUsage}})},
        Case{"held_text_released_at_the_end",
             kTools,
             {reasoning("r"), content("{ not a call")},
             completed(),
             {"created", "+reasoning 0", "+summary 0", "think 0 r", "think.done 0 r", "summary.done 0",
              "-reasoning 0 completed", "+message 1", "+part 1", "text 1 { not a call", "text.done 1 { not a call",
              "part.done 1", "-message 1 completed", "completed completed [reasoning,message] " + kResponsesNoUsage}},
        Case{"reasoning_and_text_in_one_chunk_empty_reasoning_opens_nothing",
             {},
             {reasoning(""), delta_chunk(Value{{"content", "Hi"}, {"reasoning_content", "r"}})},
             completed(),
             {"created", "+reasoning 0", "+summary 0", "think 0 r", "think.done 0 r", "summary.done 0",
              "-reasoning 0 completed", "+message 1", "+part 1", "text 1 Hi", "text.done 1 Hi", "part.done 1",
              "-message 1 completed", "completed completed [reasoning,message] " + kResponsesNoUsage}},
        Case{"reasoning_stays_open_until_held_text_is_released",
             kTools,
             {content(" "), reasoning("r"), content("Hi")},
             completed(),
             {"created", "+reasoning 0", "+summary 0", "think 0 r", "think.done 0 r", "summary.done 0",
              "-reasoning 0 completed", "+message 1", "+part 1", "text 1  Hi", "text.done 1  Hi", "part.done 1",
              "-message 1 completed", "completed completed [reasoning,message] " + kResponsesNoUsage}},
        Case{"length_in_another_letter_case_is_no_short_end",
             {},
             {content("a"), finish("Length")},
             completed(),
             {"created", "+message 0", "+part 0", "text 0 a", "text.done 0 a", "part.done 0", "-message 0 completed",
              "completed completed [message] " + kResponsesNoUsage}},
        Case{"one_of_two_calls_cut",
             {},
             {tool(0, "a", "run", "{}"), tool(1, "b", "run", "{\"x"), finish("length")},
             completed(),
             join({{"created", "+call 0 a run", "args 0 {}", "+call 1 b run", "args 1 {\"x"},
                   empty_message("2", "incomplete"),
                   {"args.done 0 {}", "-call 0 incomplete run {}", "args.done 1 {\"x", "-call 1 incomplete run {\"x",
                    "incomplete incomplete [function_call,function_call,message] " + kResponsesNoUsage +
                        " reason=max_output_tokens"}})},
        Case{"object_fragment_sends_no_delta",
             {},
             {tool_calls(R"([{"index":-1,"id":"c","function":{"name":"run","arguments":{"a":1}}}])")},
             completed(),
             join({{"created", "+call 0 c run"},
                   empty_message("1", "completed"),
                   {"args.done 0 ", "-call 0 completed run ",
                    "completed completed [function_call,message] " + kResponsesNoUsage}})},
        Case{
            "cached_count_zero_is_reported",
            {},
            {usage(5, 1, 0)},
            completed(),
            join(
                {{"created"},
                 empty_message("0", "completed"),
                 {R"(completed completed [message] {"input_tokens":5,"input_tokens_details":{"cached_tokens":0},"output_tokens":1,"total_tokens":6})"}})},
        Case{"markup_without_declared_tools_streams_as_text",
             {},
             {content("<tool_call>")},
             completed(),
             {"created", "+message 0", "+part 0", "text 0 <tool_call>", "text.done 0 <tool_call>", "part.done 0",
              "-message 0 completed", "completed completed [message] " + kResponsesNoUsage}},
        Case{"held_markup_without_prose",
             kTools,
             {content("<function=run>")},
             completed(),
             join({{"created"},
                   empty_message("0", "completed"),
                   {"completed completed [message] " + kResponsesNoUsage}})}),
    [](const auto& info) { return info.param.name; });

// Checks the exact wire text that the summaries hide: the "data: " prefix, the key order and the
// blank line that ends an event.
TEST(ResponsesStreamBytes, EventsCarryTypeInByteOrder) {
  Harness h(protocol::ClientProtocol::OpenAiResponses);
  // One chunk of text and the default ending are enough to open, fill and close a single message.
  auto events = h.run({content("Hi")});
  // The eight are created, item added, part added, one text delta, text done, part done, item done
  // and completed. This is an ASSERT because the checks below index up to events[7].
  ASSERT_EQ(events.size(), 8u);
  // Object keys come out in byte order, which is why "type" stands last, after "response". Events
  // from run() show a fixed placeholder where an id has its random part, so they can be compared
  // with literals.
  EXPECT_EQ(events[0],
            "data: "
            R"({"response":{"id":"resp_<uuid>","model":"qwen-test","object":"response","output":[],)"
            R"("status":"in_progress"},"type":"response.created"})"
            "\n\n");
  // The item is announced before it has any content: the content list is empty and the status is
  // in_progress. Its output_index of 0 is repeated by the later events of the same item.
  EXPECT_EQ(events[1],
            "data: "
            R"({"item":{"content":[],"id":"msg_<uuid>","role":"assistant","status":"in_progress","type":"message"},)"
            R"("output_index":0,"type":"response.output_item.added"})"
            "\n\n");
  // The part must be opened before text can be sent for it. item_id repeats the id of the message
  // item, and content_index 0 names its first part.
  EXPECT_EQ(events[2],
            "data: "
            R"({"content_index":0,"item_id":"msg_<uuid>","output_index":0,"part":{"text":"","type":"output_text"},)"
            R"("type":"response.content_part.added"})"
            "\n\n");
  // The delta carries just the new piece of text, addressed by the same item id and the same two
  // indexes as the part.
  EXPECT_EQ(
      events[3],
      "data: "
      R"({"content_index":0,"delta":"Hi","item_id":"msg_<uuid>","output_index":0,"type":"response.output_text.delta"})"
      "\n\n");
  // The last event repeats the finished message in full, now with status completed and an empty
  // annotations list that the opening part did not have. No usage chunk was sent, so the counts
  // are the fallback ones, 7 + 0 = 7, and there is no input_tokens_details member. Events 4 to 6
  // are not compared here; the table covers their kind in summary form.
  EXPECT_EQ(events[7],
            "data: "
            R"({"response":{"id":"resp_<uuid>","model":"qwen-test","object":"response","output":[{"content":[)"
            R"({"annotations":[],"text":"Hi","type":"output_text"}],"id":"msg_<uuid>","role":"assistant",)"
            R"("status":"completed","type":"message"}],"status":"completed","usage":{"input_tokens":7,)"
            R"("output_tokens":0,"total_tokens":7}},"type":"response.completed"})"
            "\n\n");
}

// Two streams must not share a response id. This test avoids run(), whose placeholder would make
// both ids look the same.
TEST(ResponsesStreamBytes, IdsAreFreshPerStream) {
  // Builds a new harness on each call, so the two ids come from two separate converters.
  auto ids_of = [] {
    Harness h(protocol::ClientProtocol::OpenAiResponses);
    // open() alone is enough to produce the created event, with no chunks and no ending;
    // take_events() then hands over the events as written, with the real id in them.
    h.converter->open();
    // substr(6) cuts off "data: ", which is six characters long. The newlines left at the end are
    // white space that JSON allows after a value. value() throws if the rest does not parse, which
    // fails the test.
    auto created = json::parse(h.converter->take_events()[0].substr(6)).value();
    // The id is copied into a std::string, so it outlives the parsed tree and the harness, which
    // are both destroyed when the lambda returns.
    return created["response"]["id"].get<std::string>();
  };
  std::string a = ids_of(), b = ids_of();
  // Five characters for "resp_" and 36 for a UUID in its usual form with hyphens make 41.
  EXPECT_EQ(a.size(), 41u);
  // The id is added to the message because a bare boolean check would not show what was received
  // instead.
  EXPECT_TRUE(a.starts_with("resp_")) << a;
  // Length and prefix would also hold for a constant id; this is the check that proves the random
  // part changes between streams.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zv::stream::testing
