#include "protocol/tool_markup.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

using json::Value;

using testing::J;

TEST(ToolMarkup, PlausiblePrefix) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {" \n\t", true},
      {"\u00a0\u3000", true},
      {"<", true},
      {"<tool_c", true},
      {"<tool_call>x y", true},
      {"<function", true},
      {"<function=Read>", true},
      {"  {\"a\"", true},
      {"<th", false},
      {"Hello", false},
      {"<tool_cx", false},
      {"<functions", false},
      {"x<tool_call>", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_plausible_tool_markup_prefix(text), expected) << text;
}

TEST(ToolMarkup, UnparsedMarkup) {
  const std::pair<const char*, bool> cases[] = {
      {"\n<tool_call>", true}, {"<function=x", true}, {"<tool_call", false}, {"text <tool_call>", false}, {"", false}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_unparsed_tool_markup(text), expected) << text;
}

TEST(ToolMarkup, TrailingProse) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"<tool_call>{\"name\":\"f\"}</tool_call>\n\nDone. ", "Done. "},
      {"<function=f></function></tool_call> tail", "tail"},
      {"<tool_call>a</tool_call> mid </function>\u2003end", "end"},
      {"<tool_call>{", ""},
      {"Done.", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(trailing_prose_after_tool_markup(text), expected) << text;
}

TEST(ToolMarkup, JsonObjectAsToolCall) {
  struct Case {
    const char* value;
    std::optional<std::string> name;
    const char* input;
  };
  const Case cases[] = {
      {R"({"name":"f","arguments":"{\"a\":1}"})", "f", R"({"a":1})"},
      {R"({"name":"f","arguments":"oops"})", "f", "{}"},
      {R"({"name":"f","arguments":[1]})", "f", "{}"},
      {R"({"name":"f","arguments":"[1]"})", "f", "[1]"},
      {R"({"name":"f","arguments":{"x":{"y":2}}})", "f", R"({"x":{"y":2}})"},
      {R"({"name":"","arguments":null})", "", "{}"},
      {R"({"name":"f","parameters":{"x":1}})", "f", "{}"},
      {R"({"name":7})", std::nullopt, ""},
      {R"({"function":"f"})", std::nullopt, ""},
      {R"("f")", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto call = json_object_as_tool_call(J(c.value));
    ASSERT_EQ(call.has_value(), c.name.has_value()) << c.value;
    if (!call) continue;
    EXPECT_EQ(call->name, *c.name);
    EXPECT_EQ(call->input, J(c.input)) << c.value;
  }
}

TEST(ToolMarkup, JsonTextAsToolCall) {
  const std::vector<std::string> read = {"Read"};
  auto call = json_text_as_tool_call("  {\"name\":\"Read\",\"arguments\":{}}  \n", read);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "Read");
  EXPECT_EQ(call->input, Value::object());
  EXPECT_FALSE(json_text_as_tool_call("{\"name\":\"Read\",\"arguments\":{}}", {"read"}));
  EXPECT_FALSE(json_text_as_tool_call("{\"name\":\"Read\"} ok", read));
  EXPECT_FALSE(json_text_as_tool_call("{\"name\":\"Read\"}", {}));
  EXPECT_FALSE(json_text_as_tool_call("   ", read));
}

TEST(ToolMarkup, InlineThinkBlock) {
  struct Case {
    std::optional<std::string_view> reasoning;
    const char* text;
    std::optional<std::string> out_reasoning;
    const char* out_text;
  };
  const Case cases[] = {
      {std::nullopt, "<think>a</think>b", "a", "b"},
      {std::nullopt, " <think> </think> b", std::nullopt, "b"},
      {std::nullopt, "<think>unfinished", "unfinished", ""},
      {std::nullopt, "<think>", std::nullopt, "<think>"},
      {"r", "<think>a</think>b", "r", "<think>a</think>b"},
      {std::nullopt, "x<think>a</think>", std::nullopt, "x<think>a</think>"},
      {std::nullopt, "\n<think>\n plan \n</think>\n\n answer <think>again</think>", "plan",
       "answer <think>again</think>"},
  };
  for (const auto& c : cases) {
    ThinkSplit split = extract_inline_think_block(c.reasoning, c.text);
    EXPECT_EQ(split.reasoning, c.out_reasoning) << c.text;
    EXPECT_EQ(split.text, c.out_text) << c.text;
  }
}

TEST(ToolMarkup, NativeCallArguments) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"arguments":{"a":1}})", R"({"a":1})"},
      {R"({"arguments":"{\"a\":1}"})", R"({"a":1})"},
      {R"({"arguments":"not json"})", "{}"},
      {R"({"arguments":"[1,2]"})", "[1,2]"},
      {R"({"arguments":{}})", "{}"},
      {R"({"arguments":5})", "{}"},
      {R"({})", "{}"},
      {R"(null)", "{}"},
  };
  for (const auto& [function, input] : cases)
    EXPECT_EQ(parse_openai_tool_call_arguments(J(function)), J(input)) << function;
}

TEST(EngineReply, Counts) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"-1", std::nullopt},
      {"2.0", std::nullopt},
      {"\"3\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    Value value = J(text);
    EXPECT_EQ(engine_count(&value), expected) << text;
  }
  EXPECT_EQ(engine_count(nullptr), std::nullopt);
}

// Every reply builder takes its calls from here: native calls win over a call written in the content, and an id the
// engine did not give is made with the builder's own prefix.
TEST(EngineReply, ToolCallsOfTheAnswer) {
  struct Case {
    const char* reply;
    std::vector<std::string> tools;
    std::vector<std::pair<std::string, std::string>> calls;  // id (prefix only when fresh), name
    const char* text;
  };
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"x","tool_calls":[{"id":"c1","function":{"name":"Read"}},{"function":{"name":"Grep"}}]}}]})",
       {},
       {{"c1", "Read"}, {"toolu_", "Grep"}},
       "x"},
      {R"({"choices":[{"message":{"content":"{\"name\":\"Read\",\"arguments\":{}}","tool_calls":[{"id":"n","function":{"name":"Grep"}}]}}]})",
       {"Read"},
       {{"n", "Grep"}},
       R"({"name":"Read","arguments":{}})"},
      {R"({"choices":[{"message":{"content":"{\"name\":\"Read\",\"arguments\":{}}","tool_calls":[]}}]})",
       {"Read"},
       {{"toolu_", "Read"}},
       R"({"name":"Read","arguments":{}})"},
      {R"({"choices":[{"message":{"content":"<tool_call>{}</tool_call> after"}}]})", {}, {}, "after"},
      {R"({"choices":[{"message":{"content":"plain"}}]})", {"Read"}, {}, "plain"},
  };
  for (const auto& c : cases) {
    const Value reply = J(c.reply);  // the answer points into it
    const EngineReplyAnswer answer = read_engine_reply_answer(reply, c.tools);
    const std::vector<EngineToolCall> calls = engine_tool_calls(answer, "toolu_");
    ASSERT_EQ(calls.size(), c.calls.size()) << c.reply;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& [id, name] = c.calls[i];
      if (id == "toolu_") {
        EXPECT_TRUE(calls[i].id.starts_with("toolu_")) << c.reply;
        EXPECT_EQ(calls[i].id.size(), 42u) << c.reply;
      } else {
        EXPECT_EQ(calls[i].id, id) << c.reply;
      }
      EXPECT_EQ(calls[i].name, name) << c.reply;
    }
    EXPECT_EQ(answer.text, c.text) << c.reply;
  }
}

TEST(EngineReply, Usage) {
  EngineUsage usage = read_engine_usage(
      J(R"({"usage":{"prompt_tokens":5,"completion_tokens":-2,"prompt_tokens_details":{"cached_tokens":3}}})"));
  EXPECT_EQ(usage.prompt_tokens, 5u);
  EXPECT_EQ(usage.completion_tokens, std::nullopt);
  EXPECT_EQ(usage.cached_tokens, 3u);
  usage = read_engine_usage(J(R"({"usage":[1,2]})"));
  EXPECT_FALSE(usage.prompt_tokens || usage.completion_tokens || usage.cached_tokens);
}

}  // namespace
}  // namespace zv
