/*
 * Pins how tool calls and thinking that arrive as plain text are told apart from prose and taken
 * out of it. The checks on raw text decide whether a beginning could still become markup, whether
 * it already is, and what prose follows it. The JSON helpers turn an object into a tool name and
 * input, with an empty object where the arguments can't be used.
 */
#include "tool_markup.hpp"

#include <gtest/gtest.h>

namespace zv {
namespace {

using json::Value;

Value J(std::string_view text) { return json::parse(text).value(); }

TEST(ToolMarkup, PlausiblePrefix) {
  // Leading white space, Unicode kinds included, is skipped. What follows may be an opening tag,
  // cut short or complete, or a brace. A wrong letter after a good start, as in tool_cx, rules the
  // text out, since more text can't mend it.
  const std::pair<const char*, bool> cases[] = {
      {"", true},           {" \n\t", true},          {"\u00a0\u3000", true},   {"<", true},
      {"<tool_c", true},    {"<tool_call>x y", true}, {"<function", true},      {"<function=Read>", true},
      {"  {\"a\"", true},   {"<th", false},           {"Hello", false},         {"<tool_cx", false},
      {"<functions", false}, {"x<tool_call>", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_plausible_tool_markup_prefix(text), expected) << text;
}

TEST(ToolMarkup, UnparsedMarkup) {
  const std::pair<const char*, bool> cases[] = {
      {"\n<tool_call>", true}, {"<function=x", true}, {"<tool_call", false}, {"text <tool_call>", false}, {"", false}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_unparsed_tool_markup(text), expected) << text;
}

TEST(ToolMarkup, TrailingProse) {
  // The prose starts after the last closing tag, so "mid" is dropped in the third case. An
  // unclosed call gives an empty string, text without markup nullopt.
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
  // Arguments sent as a string are parsed as JSON: the string "[1]" gives an array, while a bare
  // array or an unparsable string gives {}. An empty name is accepted, a name that isn't a string
  // is not.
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
    // Must come before the lines below: a rejected case has no name to dereference, and its empty
    // input isn't JSON.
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
  // Names are compared with case, so Read isn't found in a list that holds read.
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
  // A block is taken out when it opens the text and no reasoning came separately. One with blank
  // content is removed without giving reasoning, an unclosed one takes the rest of the text, and a
  // lone opening tag stays as text.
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
  // A string is parsed here too and may yield an array; a number, a missing member and a null
  // function end as {}.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"arguments":{"a":1}})", R"({"a":1})"}, {R"({"arguments":"{\"a\":1}"})", R"({"a":1})"},
      {R"({"arguments":"not json"})", "{}"},      {R"({"arguments":"[1,2]"})", "[1,2]"},
      {R"({"arguments":{}})", "{}"},              {R"({"arguments":5})", "{}"},
      {R"({})", "{}"},                            {R"(null)", "{}"},
  };
  for (const auto& [function, input] : cases) EXPECT_EQ(parse_openai_tool_call_arguments(J(function)), J(input)) << function;
}

}  // namespace
}  // namespace zv
