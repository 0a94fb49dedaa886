// Non-streamed engine replies rendered as a chat.completion object and as a Responses object.
#include <gtest/gtest.h>

#include <string>

#include "openai/openai_chat.hpp"
#include "openai/openai_responses.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

// The text must be valid JSON, but it need not be an object: one case passes a bare string to see
// how a reply of the wrong shape is rendered.
json::Value engine(const char* text) { return json::parse(text).value(); }

// Replaces a generated id (prefix + lower-case hyphenated UUID v4) by prefix + "*", after checking its form.
void mask_id(json::Value& holder, const char* key, std::string_view prefix) {
  // An ASSERT leaves this function alone and not the calling test. After such a failure the caller
  // goes on with the id unmasked, so a comparison further on is likely to fail as well; the first
  // message is the one to read.
  ASSERT_TRUE(holder.contains(key)) << json::dump(holder);
  const std::string id = holder[key].get<std::string>();
  ASSERT_TRUE(id.starts_with(prefix)) << id;
  const std::string uuid = id.substr(prefix.size());
  // 32 hexadecimal digits and 4 hyphens. The length has to be settled before the character at
  // index 14 is read.
  ASSERT_EQ(uuid.size(), 36u) << id;
  // Index 14 opens the third group, after 8 digits, a hyphen, 4 digits and another hyphen. That is
  // where a UUID carries its version.
  EXPECT_EQ(uuid[14], '4') << id;
  // Upper-case digits fail here. The hyphens are accepted at whatever place they stand, so this
  // checks the character set and not the grouping.
  for (char c : uuid) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  // Random ids become a fixed text, which lets the cases compare whole dumped objects.
  holder[key] = std::string(prefix) + "*";
}

// ------------------------------------------------------------------------------------ chat.completion

json::Value chat(const char* reply, std::vector<std::string> tools = {}, std::uint64_t fallback_prompt = 0,
                 std::uint64_t fallback_completion = 0) {
  // The two fallback counts stand in when the engine's usage is missing or unusable. They are 0
  // unless a test passes its own, so a test that is not about usage can leave them out.
  json::Value out = openai::from_openai_compatible_chat_response_openai("local-model", engine(reply), tools,
                                                                        fallback_prompt, fallback_completion);
  EXPECT_EQ(out["object"], "chat.completion");
  EXPECT_EQ(out["model"], "local-model");
  // The time of the run is not known beforehand, so there is just a lower bound, which catches a
  // creation time left at zero.
  EXPECT_GT(out["created"].get<std::uint64_t>(), 1700000000u);
  // Must come before the result is returned, as a dump of the whole object would otherwise differ
  // from run to run.
  mask_id(out, "id", "chatcmpl-");
  return out;
}

// The engine sends no total; it is worked out as 5 + 1 = 6. The choice gets an index and the
// assistant role, neither of which is in the engine's reply.
TEST(ChatReply, PlainAnswer) {
  auto out = chat(R"({"choices":[{"message":{"content":"Hi"},"finish_reason":"stop"}],
                      "usage":{"prompt_tokens":5,"completion_tokens":1}})");
  EXPECT_EQ(json::dump(out["choices"]),
            R"([{"finish_reason":"stop","index":0,"message":{"content":"Hi","role":"assistant"}}])");
  EXPECT_EQ(json::dump(out["usage"]), R"({"completion_tokens":1,"prompt_tokens":5,"total_tokens":6})");
}

// The expected choice is compared as dumped text, so its keys stand in alphabetical order, and so
// do the keys inside the arguments string.
struct ChatCase {
  const char* name;
  const char* reply;
  const char* expected_choice;  // the one choice, with generated call ids masked
};

class ChatReplyCases : public testing::TestWithParam<ChatCase> {};

// "Read" is the single declared tool. The cases depend on it: a call written as JSON text counts
// as a call for Read and stays plain text for Write.
TEST_P(ChatReplyCases, Renders) {
  auto out = chat(GetParam().reply, {"Read"});
  json::Value choice = out["choices"][0];
  // An answer without calls has no tool_calls member, so its presence is checked before the loop.
  if (choice["message"].contains("tool_calls")) {
    for (auto& call : choice["message"]["tool_calls"]) {
      // Ids given by the engine, such as "t1" or an empty one, stay visible in the comparison. An
      // engine id that itself starts with "call_" would be taken for a generated one and fail the
      // UUID check, so cases should not use such an id.
      if (call["id"].get<std::string>().starts_with("call_")) mask_id(call, "id", "call_");
    }
  }
  EXPECT_EQ(json::dump(choice), GetParam().expected_choice);
}

// Calls turn the finish reason into "tool_calls", even where the engine said "stop", and empty
// text beside them becomes null. Arguments are parsed and written out again: {"b": 1, "a": 2}
// comes out as {"a":2,"b":1}, and "oops" as {}. A missing call id is generated, an empty one is
// kept. Native calls need no declared tool, as Grep shows. A <tool_call> block inside the text is
// cut out without becoming a call. A <think> block is split off when the engine's own reasoning is
// empty; otherwise the text stays whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatReplyCases,
    testing::Values(
        ChatCase{"length_passed_on", R"({"choices":[{"message":{"content":"abc"},"finish_reason":"length"}]})",
                 R"({"finish_reason":"length","index":0,"message":{"content":"abc","role":"assistant"}})"},
        ChatCase{"missing_finish_reason_is_stop", R"({"choices":[{"message":{"content":"abc"}}]})",
                 R"({"finish_reason":"stop","index":0,"message":{"content":"abc","role":"assistant"}})"},
        ChatCase{"empty_choices", R"({"choices":[]})",
                 R"({"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}})"},
        ChatCase{"not_an_object", R"("oops")",
                 R"({"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}})"},
        ChatCase{
            "native_calls_normalised",
            R"({"choices":[{"message":{"content":"Let me check.","tool_calls":[)"
            R"({"id":"t1","type":"function","function":{"name":"Read","arguments":"{\"b\": 1, \"a\": 2}"}},)"
            R"({"function":{"name":"Grep","arguments":"oops"}}]},"finish_reason":"stop"}]})",
            R"({"finish_reason":"tool_calls","index":0,"message":{"content":"Let me check.","role":"assistant",)"
            R"("tool_calls":[{"function":{"arguments":"{\"a\":2,\"b\":1}","name":"Read"},"id":"t1","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"Grep"},"id":"call_*","type":"function"}]}})"},
        ChatCase{
            "native_call_with_empty_text_has_null_content",
            R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"","function":{"name":"Read","arguments":{"p":1}}}]}}]})",
            R"({"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant",)"
            R"("tool_calls":[{"function":{"arguments":"{\"p\":1}","name":"Read"},"id":"","type":"function"}]}})"},
        ChatCase{
            "json_text_call_to_declared_tool",
            R"({"choices":[{"message":{"content":" {\"name\":\"Read\",\"arguments\":{\"path\":\"a\"}} "},"finish_reason":"stop"}]})",
            R"({"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant",)"
            R"("tool_calls":[{"function":{"arguments":"{\"path\":\"a\"}","name":"Read"},"id":"call_*","type":"function"}]}})"},
        ChatCase{
            "json_text_call_to_undeclared_tool_stays_text",
            R"({"choices":[{"message":{"content":"{\"name\":\"Write\",\"arguments\":{}}"},"finish_reason":"stop"}]})",
            R"({"finish_reason":"stop","index":0,"message":{"content":"{\"name\":\"Write\",\"arguments\":{}}","role":"assistant"}})"},
        ChatCase{
            "content_object_is_a_call_whatever_its_name",
            R"({"choices":[{"message":{"content":{"name":"Any","arguments":"{\"x\":1}"}}}]})",
            R"({"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant",)"
            R"("tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"Any"},"id":"call_*","type":"function"}]}})"},
        ChatCase{
            "unparsed_markup_keeps_trailing_prose",
            R"({"choices":[{"message":{"content":"<tool_call>{\"name\":\"Read\",\"arguments\":{}}</tool_call>\n\nDone."},"finish_reason":"stop"}]})",
            R"({"finish_reason":"stop","index":0,"message":{"content":"Done.","role":"assistant"}})"},
        ChatCase{
            "inline_think_block_when_engine_reasoning_empty",
            R"({"choices":[{"message":{"content":"<think>a</think>b","reasoning_content":""}}]})",
            R"({"finish_reason":"stop","index":0,"message":{"content":"b","reasoning_content":"a","role":"assistant"}})"},
        ChatCase{
            "engine_reasoning_keeps_text_whole",
            R"({"choices":[{"message":{"content":"<think>x</think>y","reasoning_content":"r"}}]})",
            R"({"finish_reason":"stop","index":0,"message":{"content":"<think>x</think>y","reasoning_content":"r","role":"assistant"}})"},
        ChatCase{"numeric_content_as_text", R"({"choices":[{"message":{"content":42}}]})",
                 R"({"finish_reason":"stop","index":0,"message":{"content":"42","role":"assistant"}})"},
        ChatCase{"empty_tool_calls_list_is_no_call",
                 R"({"choices":[{"message":{"content":"ok","tool_calls":[]},"finish_reason":"stop"}]})",
                 R"({"finish_reason":"stop","index":0,"message":{"content":"ok","role":"assistant"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected usage is dumped text too, so it also shows which detail members are left out and
// not just the numbers.
struct UsageCase {
  const char* name;
  const char* reply;
  const char* expected_usage;
};

class ChatReplyUsage : public testing::TestWithParam<UsageCase> {};

// The fallbacks 3 and 4 differ from each other, so a swap of prompt and completion counts would
// show, and a total of 7 shows that both were used.
TEST_P(ChatReplyUsage, Counts) {
  auto out = chat(GetParam().reply, {}, 3, 4);
  EXPECT_EQ(json::dump(out["usage"]), GetParam().expected_usage);
}

// Reasoning tokens are a share by characters: 3 of 8 characters at 80 tokens give 30. "üü" beside
// "ab" is 2 of 4 characters, hence 5 of 10 tokens; counted in bytes it would be 4 of 6. A count
// must be a non-negative integer: 10.0 and -1 are both replaced by their fallbacks, and cached
// tokens given as "5" are dropped, whereas a cached 0 is reported. Each count falls back by
// itself, so a missing prompt count gives 3 + 10 = 13.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatReplyUsage,
    testing::Values(
        UsageCase{
            "reasoning_share",
            R"({"choices":[{"message":{"content":"defgh","reasoning_content":"abc"}}],"usage":{"prompt_tokens":1,"completion_tokens":80}})",
            R"({"completion_tokens":80,"completion_tokens_details":{"reasoning_tokens":30},"prompt_tokens":1,"total_tokens":81})"},
        UsageCase{
            "no_reasoning_no_details",
            R"({"choices":[{"message":{"content":"b","reasoning_content":""}}],"usage":{"prompt_tokens":1,"completion_tokens":8}})",
            R"({"completion_tokens":8,"prompt_tokens":1,"total_tokens":9})"},
        UsageCase{
            "cached_zero_passed_on",
            R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":0}}})",
            R"({"completion_tokens":2,"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":12})"},
        UsageCase{
            "bad_counts_fall_back",
            R"({"choices":[],"usage":{"prompt_tokens":10.0,"completion_tokens":-1,"prompt_tokens_details":{"cached_tokens":"5"}}})",
            R"({"completion_tokens":4,"prompt_tokens":3,"total_tokens":7})"},
        UsageCase{
            "multibyte_characters_counted_not_bytes",
            R"({"choices":[{"message":{"content":"ab","reasoning_content":"üü"}}],"usage":{"completion_tokens":10}})",
            R"({"completion_tokens":10,"completion_tokens_details":{"reasoning_tokens":5},"prompt_tokens":3,"total_tokens":13})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------------------------ Responses object

json::Value responses(const char* reply, std::vector<std::string> tools = {}) {
  // Unlike the chat call above, this one takes no fallback counts, so a missing or unusable engine
  // count shows up as 0 in the expected usage.
  json::Value out = openai::from_openai_compatible_chat_response_openai_responses("local-model", engine(reply), tools);
  EXPECT_EQ(out["object"], "response");
  EXPECT_EQ(out["model"], "local-model");
  EXPECT_GT(out["created_at"].get<std::uint64_t>(), 1700000000u);
  mask_id(out, "id", "resp_");
  // The output can mix item types, each with its own id prefix. An item type that is not named
  // here would keep its id unmasked and make the comparison fail.
  for (auto& item : out["output"]) {
    const std::string type = item["type"].get<std::string>();
    if (type == "reasoning") mask_id(item, "id", "rs_");
    if (type == "message") mask_id(item, "id", "msg_");
    // A call item carries two ids: its own, expected to be a generated "fc_" id, and the call_id
    // that ties a later tool result to the call. The call_id comes from the engine if it sent one,
    // even an empty one, so it is masked just when it has the generated form.
    if (type == "function_call") {
      mask_id(item, "id", "fc_");
      if (item["call_id"].get<std::string>().starts_with("call_")) mask_id(item, "call_id", "call_");
    }
  }
  return out;
}

// Cached tokens are part of the input count and are not taken off it: input stays 120 with 100 of
// them cached, and the total is 120 + 30 = 150.
TEST(ResponsesReply, PlainAnswerIsOneMessageItem) {
  auto out = responses(R"({"choices":[{"message":{"content":"Hello"},"finish_reason":"stop"}],
                           "usage":{"prompt_tokens":120,"completion_tokens":30,"prompt_tokens_details":{"cached_tokens":100}}})");
  EXPECT_EQ(out["status"], "completed");
  // For a complete response the member is left out, not written as null.
  EXPECT_FALSE(out.contains("incomplete_details"));
  EXPECT_EQ(json::dump(out["output"]),
            R"([{"content":[{"annotations":[],"text":"Hello","type":"output_text"}],"id":"msg_*","role":"assistant",)"
            R"("status":"completed","type":"message"}])");
  EXPECT_EQ(
      json::dump(out["usage"]),
      R"({"input_tokens":120,"input_tokens_details":{"cached_tokens":100},"output_tokens":30,"total_tokens":150})");
}

// The engine's "length" is translated: the response becomes "incomplete" with the reason
// "max_output_tokens", and the items it holds carry the same status, so a client looking at a
// single item can also tell that it was cut.
TEST(ResponsesReply, LengthMarksResponseAndItemsIncomplete) {
  auto out = responses(R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}]})");
  EXPECT_EQ(out["status"], "incomplete");
  EXPECT_EQ(json::dump(out["incomplete_details"]), R"({"reason":"max_output_tokens"})");
  EXPECT_EQ(out["output"][0]["status"], "incomplete");

  // A call that was cut off is marked too. Without this status a client could take its arguments
  // for finished, and here the engine sent none at all.
  auto call = responses(
      R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f"}}]},"finish_reason":"length"}]})");
  EXPECT_EQ(call["output"][0]["status"], "incomplete");
}

TEST(ResponsesReply, OtherFinishReasonsComplete) {
  // The values are spliced into the reply as JSON, which is why the strings bring their own quotes
  // and null stands bare.
  for (const char* finish : {R"("tool_calls")", R"("stop")", "null"}) {
    // The joined string is a temporary that lives until the end of this statement, so the pointer
    // from c_str() stays valid for the whole call. Moving the pointer into a variable of its own
    // would leave it dangling.
    auto out =
        responses((std::string(R"({"choices":[{"message":{"content":"x"},"finish_reason":)") + finish + "}]}").c_str());
    EXPECT_EQ(out["status"], "completed") << finish;
  }
  // Without choices there is still one message item, with empty text, so a client can read the
  // first item's text without checking for an empty output. The usage has its three counts at 0
  // and no details.
  auto empty = responses(R"({"choices":[]})");
  EXPECT_EQ(empty["status"], "completed");
  EXPECT_EQ(empty["output"][0]["content"][0]["text"], "");
  EXPECT_EQ(json::dump(empty["usage"]), R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})");
}

// Output and usage are held as two texts because they are compared separately, so a failure tells
// at once which of them changed.
struct ResponsesCase {
  const char* name;
  const char* reply;
  const char* expected_output;
  const char* expected_usage;
};

class ResponsesReplyCases : public testing::TestWithParam<ResponsesCase> {};

// As in the chat cases, "Read" is the one declared tool; the case that writes a call to Edit as
// text relies on Edit being undeclared.
TEST_P(ResponsesReplyCases, Renders) {
  auto out = responses(GetParam().reply, {"Read"});
  EXPECT_EQ(json::dump(out["output"]), GetParam().expected_output);
  EXPECT_EQ(json::dump(out["usage"]), GetParam().expected_usage);
}

// Reasoning comes first as an item of its own. Its text is three tenths of the characters, so it
// gets 60 of 200 tokens; with no answer text it takes all 5 of 5. The details appear whenever
// there is reasoning, even at 0 tokens. Native calls replace the message, so "ignored text" is
// lost here, while chat.completion keeps text beside its calls. Arguments that fail to parse
// become "{}", and a missing name becomes "". Markup that is not closed is cut out as well,
// leaving one message with empty text. The prompt count 12.0 is not an integer and becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponsesReplyCases,
    testing::Values(
        ResponsesCase{
            "reasoning_item_first_with_share",
            R"({"choices":[{"message":{"reasoning_content":"rrrrrrrrrrrrrrrrrrrrrrrrrrrrrr","content":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}],"usage":{"completion_tokens":200}})",
            R"([{"id":"rs_*","summary":[{"text":"rrrrrrrrrrrrrrrrrrrrrrrrrrrrrr","type":"summary_text"}],"type":"reasoning"},)"
            R"({"content":[{"annotations":[],"text":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","type":"output_text"}],"id":"msg_*","role":"assistant","status":"completed","type":"message"}])",
            R"({"input_tokens":0,"output_tokens":200,"output_tokens_details":{"reasoning_tokens":60},"total_tokens":200})"},
        ResponsesCase{
            "reasoning_only_takes_all_tokens",
            R"({"choices":[{"message":{"reasoning_content":"thought","content":""}}],"usage":{"completion_tokens":5}})",
            R"([{"id":"rs_*","summary":[{"text":"thought","type":"summary_text"}],"type":"reasoning"},)"
            R"({"content":[{"annotations":[],"text":"","type":"output_text"}],"id":"msg_*","role":"assistant","status":"completed","type":"message"}])",
            R"({"input_tokens":0,"output_tokens":5,"output_tokens_details":{"reasoning_tokens":5},"total_tokens":5})"},
        ResponsesCase{
            "inline_think_block",
            R"({"choices":[{"message":{"reasoning_content":"","content":"<think>plan</think>\n\nAnswer"}}]})",
            R"([{"id":"rs_*","summary":[{"text":"plan","type":"summary_text"}],"type":"reasoning"},)"
            R"({"content":[{"annotations":[],"text":"Answer","type":"output_text"}],"id":"msg_*","role":"assistant","status":"completed","type":"message"}])",
            R"({"input_tokens":0,"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})"},
        ResponsesCase{
            "native_calls_replace_the_message",
            R"({"choices":[{"message":{"content":"ignored text","tool_calls":[)"
            R"({"id":"a","function":{"name":"Read","arguments":"{\"z\": 1, \"a\": [1, 2]}"}},)"
            R"({"function":{"name":"Grep","arguments":"nope"}},{"id":"","function":{"arguments":"{}"}}]}}]})",
            R"([{"arguments":"{\"a\":[1,2],\"z\":1}","call_id":"a","id":"fc_*","name":"Read","status":"completed","type":"function_call"},)"
            R"({"arguments":"{}","call_id":"call_*","id":"fc_*","name":"Grep","status":"completed","type":"function_call"},)"
            R"({"arguments":"{}","call_id":"","id":"fc_*","name":"","status":"completed","type":"function_call"}])",
            R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"},
        ResponsesCase{
            "json_text_call_to_declared_tool",
            R"({"choices":[{"message":{"content":"{\"name\":\"Read\",\"arguments\":\"{\\\"path\\\":\\\"a\\\"}\"}"}}]})",
            R"([{"arguments":"{\"path\":\"a\"}","call_id":"call_*","id":"fc_*","name":"Read","status":"completed","type":"function_call"}])",
            R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"},
        ResponsesCase{
            "json_text_call_to_undeclared_tool_stays_text",
            R"({"choices":[{"message":{"content":"{\"name\":\"Edit\"}"}}]})",
            R"([{"content":[{"annotations":[],"text":"{\"name\":\"Edit\"}","type":"output_text"}],"id":"msg_*","role":"assistant","status":"completed","type":"message"}])",
            R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})"},
        ResponsesCase{
            "unterminated_markup_leaves_empty_text",
            R"({"choices":[{"message":{"content":"<tool_call>{\"name\""}}],"usage":{"prompt_tokens":12.0,"completion_tokens":3}})",
            R"([{"content":[{"annotations":[],"text":"","type":"output_text"}],"id":"msg_*","role":"assistant","status":"completed","type":"message"}])",
            R"({"input_tokens":0,"output_tokens":3,"total_tokens":3})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zv
