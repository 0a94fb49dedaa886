/*
 * Checks how an engine's chat completion reply becomes an Anthropic message. Literal reply texts
 * go through from_openai_compatible_chat_response, and the content blocks, stop reason and usage
 * that come out are compared as JSON values, so key order does not matter. The tables go from
 * ordinary answers to tool calls written as text, thinking tags, broken arguments and replies
 * without choices, which still have to give a complete message. Generated ids are checked by
 * prefix and length, not by value.
 */
#include "protocol/anthropic_reply.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

using json::Value;

using testing::J;

// Passes 0 for both fallback token counts, so it suits tests that do not depend on them.
// UsageCounts calls the conversion directly with counts that can be told apart.
Value reply_for(const char* engine_reply, std::vector<std::string> tools = {}) {
  return from_openai_compatible_chat_response("m", J(engine_reply), tools, 0, 0);
}

TEST(AnthropicReply, PlainAnswer) {
  Value r = reply_for(
      R"({"choices":[{"message":{"content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":2}})");
  EXPECT_EQ(r["content"], J(R"([{"text":"Hello","type":"text"}])"));
  EXPECT_EQ(r["stop_reason"], "end_turn");
  // The usage is compared whole: without cached tokens or reasoning in the reply, no member for
  // them may appear.
  EXPECT_EQ(r["usage"], J(R"({"input_tokens":10,"output_tokens":2})"));
  EXPECT_EQ(r["model"], "m");
  EXPECT_EQ(r["role"], "assistant");
  EXPECT_EQ(r["type"], "message");
  EXPECT_TRUE(r["stop_sequence"].is_null());
  EXPECT_EQ(r["id"].get<std::string>().substr(0, 4), "msg_");
  // Four characters of prefix and 36 after it.
  EXPECT_EQ(r["id"].get<std::string>().size(), 40u);
}

TEST(AnthropicReply, ContentAndStopReasons) {
  struct Case {
    const char* reply;
    // Decides whether JSON written as answer text is a call: the same text naming Read becomes a
    // tool_use when Read is listed and stays text when only Write is. Content that is already an
    // object becomes a call even with an empty list.
    std::vector<std::string> tools;
    const char* content;  // with tool_use ids left out
    // A tool call in the reply wins over the finish reason, so "length" with a call gives
    // tool_use. Without a finish reason or a call the result is end_turn.
    const char* stop_reason;
  };
  // Thinking tags are split off only while reasoning_content is empty. A tool_call tag whose JSON
  // has no name is cut out, and an unclosed one is cut to the end. Arguments that are not JSON
  // become an empty object, and a missing name an empty string. If nothing is left, one empty text
  // block stands in, but a reply with reasoning alone gets none.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}]})",
       {},
       R"([{"text":"cut","type":"text"}])",
       "max_tokens"},
      {R"({"choices":[{"message":{"content":"x","tool_calls":[{"id":"c1","function":{"name":"Read","arguments":"{\"p\":1}"}}]},"finish_reason":"length"}]})",
       {},
       R"([{"text":"x","type":"text"},{"id":"c1","input":{"p":1},"name":"Read","type":"tool_use"}])",
       "tool_use"},
      {R"({"choices":[{"message":{"content":"","reasoning_content":"","tool_calls":[]}}]})",
       {},
       R"([{"text":"","type":"text"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"content":"<think>plan</think>\n\nAnswer","reasoning_content":""}}]})",
       {},
       R"([{"thinking":"plan","type":"thinking"},{"text":"Answer","type":"text"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"content":"<think>x</think>y","reasoning_content":"r"}}]})",
       {},
       R"([{"thinking":"r","type":"thinking"},{"text":"<think>x</think>y","type":"text"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"content":"{\"name\":\"Read\",\"arguments\":{\"path\":\"a\"}}"}}]})",
       {"Read"},
       R"([{"input":{"path":"a"},"name":"Read","type":"tool_use"}])",
       "tool_use"},
      {R"({"choices":[{"message":{"content":"{\"name\":\"Read\",\"arguments\":{\"path\":\"a\"}}"}}]})",
       {"Write"},
       R"([{"text":"{\"name\":\"Read\",\"arguments\":{\"path\":\"a\"}}","type":"text"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"content":{"name":"Any","arguments":"{}"}}}]})",
       {},
       R"([{"input":{},"name":"Any","type":"tool_use"}])",
       "tool_use"},
      {R"({"choices":[{"message":{"content":"<tool_call>{\"a\":1}</tool_call>\nDone."}}]})",
       {},
       R"([{"text":"Done.","type":"text"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"content":"<tool_call>{\"a\":1}"}}]})",
       {},
       R"([{"text":"","type":"text"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"content":"","reasoning_content":"deep"}}]})",
       {},
       R"([{"thinking":"deep","type":"thinking"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"not json"}},{"id":"","function":{"arguments":"[1,2]"}},{"id":"k","function":{"name":"g","arguments":{}}}]}}]})",
       {},
       R"([{"input":{},"name":"f","type":"tool_use"},{"id":"","input":[1,2],"name":"","type":"tool_use"},{"id":"k","input":{},"name":"g","type":"tool_use"}])",
       "tool_use"},
      {R"({"choices":[]})", {}, R"([{"text":"","type":"text"}])", "end_turn"},
      {R"({"choices":[{"finish_reason":"length"}]})", {}, R"([{"text":"","type":"text"}])", "max_tokens"},
      {R"([1,2])", {}, R"([{"text":"","type":"text"}])", "end_turn"},
  };
  for (const auto& c : cases) {
    Value r = reply_for(c.reply, c.tools);
    // Works on a copy, because ids are erased from it below.
    Value content = r["content"];
    for (auto& block : content) {
      // An id made up by the conversion starts with "toolu_" and is 6 + 36 characters long. Ids
      // from the engine, even an empty one, do not match the prefix and stay in the comparison.
      if (block["type"] == "tool_use" && block["id"].get<std::string>().starts_with("toolu_")) {
        EXPECT_EQ(block["id"].get<std::string>().size(), 42u);
        block.erase("id");
      }
    }
    EXPECT_EQ(content, J(c.content)) << c.reply;
    EXPECT_EQ(r["stop_reason"], c.stop_reason) << c.reply;
  }
}

TEST(AnthropicReply, UsageCounts) {
  struct Case {
    const char* reply;
    const char* usage;
  };
  // A count that is a float, negative or a string is replaced by its fallback, 7 for input and 9
  // for output, while a cached count of 0 is still reported. With reasoning present the output is
  // shared out by text length: 10 answer and 30 reasoning characters split 8 tokens into 2 and 6.
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":10.0,"completion_tokens":-1}})", R"({"input_tokens":7,"output_tokens":9})"},
      {R"({"usage":{"prompt_tokens":"10","completion_tokens":3,"prompt_tokens_details":{"cached_tokens":0}}})",
       R"({"cache_read_input_tokens":0,"input_tokens":7,"output_tokens":3})"},
      {R"({"choices":[{"message":{"content":"0123456789","reasoning_content":"012345678901234567890123456789"}}],"usage":{"prompt_tokens":1,"completion_tokens":8}})",
       R"({"answer_output_tokens":2,"input_tokens":1,"output_tokens":8,"reasoning_output_tokens":6})"},
      {R"({"choices":[{"message":{"content":"ü","reasoning_content":"üüü"}}],"usage":{"completion_tokens":4}})",
       R"({"answer_output_tokens":1,"input_tokens":7,"output_tokens":4,"reasoning_output_tokens":3})"},
  };
  for (const auto& c : cases) {
    // The fallbacks differ from each other and from the counts in the replies, so the result shows
    // which value was used.
    Value r = from_openai_compatible_chat_response("m", J(c.reply), {}, 7, 9);
    EXPECT_EQ(r["usage"], J(c.usage)) << c.reply;
  }
}

}  // namespace
}  // namespace zv
