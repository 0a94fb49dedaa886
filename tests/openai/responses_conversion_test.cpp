// Responses requests turned into the canonical request.
#include <gtest/gtest.h>

#include <string>

#include "openai/openai_responses.hpp"
#include "openai/openai_test_support.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

// Runs JSON bodies through the Responses parser and then the conversion, and compares the
// canonical request that comes out with expected text. Both parameterised suites splice a case's
// raw JSON into a body and hand it to `convert`; one looks at the messages, the other at the
// system text. The plain tests at the end do the same for tools, scalars and reasoning effort. A
// body the parser refuses shows up as a failure carrying the parser's own error, so a case has to
// be valid input first.
AnthropicRequest convert(const std::string& body) {
  auto r = openai::parse_openai_responses_request(body);
  // Not `ASSERT_TRUE`: a fatal assertion returns void, which does not compile in a function that
  // returns a value.
  EXPECT_TRUE(r) << r.error();
  return openai::openai_responses_to_anthropic_request(std::move(r).value());
}

using openai_test::dump_messages;

struct InputCase {
  const char* name;
  // Raw JSON pasted in as the value of `input`, so a string brings its own quotes: `"hi"` gives
  // `{"model":"m","input":"hi"}`.
  const char* input;
  // Compared as text, so keys must stand in alphabetical order without spaces: the shell action
  // `{"type":"exec","command":["ls"]}` is expected as `{"command":["ls"],"type":"exec"}`.
  const char* expected_messages;
};

class ResponsesInputConversion : public testing::TestWithParam<InputCase> {};

TEST_P(ResponsesInputConversion, Converts) {
  auto req = convert(std::string(R"({"model":"m","input":)") + GetParam().input + "}");
  EXPECT_EQ(dump_messages(req), GetParam().expected_messages);
}

// Call arguments arrive as a string and are parsed: `[1]` stays an array, while an empty string
// and the cut-off `{"x":` both become `{}`. Outputs go the other way and end as a string: text is
// kept, null becomes `"null"`, an array becomes its JSON text. A data URL is split,
// `data:image/png;base64,QUJD` giving media type `image/png` and data `QUJD`; an https image is
// dropped. A message left with no parts disappears, yet an empty text part keeps its message
// alive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponsesInputConversion,
    testing::Values(
        InputCase{"string_input", R"("hi")", R"([{"content":[{"text":"hi","type":"text"}],"role":"user"}])"},
        InputCase{"empty_string_input", R"("")", "[]"},
        InputCase{"items_of_unknown_kinds_dropped",
                  R"([{"type":"reasoning","summary":[]},{"type":"item_reference","id":"r"}])", "[]"},
        InputCase{"calls_and_outputs_are_never_merged",
                  R"([{"type":"function_call","call_id":"c1","name":"read","arguments":"{\"p\":\"a\"}"},)"
                  R"({"type":"function_call","call_id":"c2","name":"read","arguments":""},)"
                  R"({"type":"function_call_output","call_id":"c1","output":"text"},)"
                  R"({"type":"function_call_output","call_id":"c2","output":null}])",
                  R"([{"content":[{"id":"c1","input":{"p":"a"},"name":"read","type":"tool_use"}],"role":"assistant"},)"
                  R"({"content":[{"id":"c2","input":{},"name":"read","type":"tool_use"}],"role":"assistant"},)"
                  R"({"content":[{"content":"text","tool_use_id":"c1","type":"tool_result"}],"role":"user"},)"
                  R"({"content":[{"content":"null","tool_use_id":"c2","type":"tool_result"}],"role":"user"}])"},
        InputCase{
            "arguments_array_cut_object_and_output_parts",
            R"([{"type":"function_call","call_id":"a","name":"f","arguments":"[1]"},)"
            R"({"type":"function_call","call_id":"b","name":"f","arguments":"{\"x\":"},)"
            R"({"type":"function_call_output","call_id":"a","output":[{"type":"input_text","text":"r"}]}])",
            R"([{"content":[{"id":"a","input":[1],"name":"f","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"id":"b","input":{},"name":"f","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"[{\"text\":\"r\",\"type\":\"input_text\"}]","tool_use_id":"a","type":"tool_result"}],"role":"user"}])"},
        InputCase{
            "local_shell_call",
            R"([{"type":"local_shell_call","call_id":"s","action":{"type":"exec","command":["ls"]}}])",
            R"([{"content":[{"id":"s","input":{"command":["ls"],"type":"exec"},"name":"local_shell","type":"tool_use"}],"role":"assistant"}])"},
        InputCase{
            "assistant_output_text",
            R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"done","annotations":[]}]}])",
            R"([{"content":[{"text":"done","type":"text"}],"role":"assistant"}])"},
        InputCase{
            "images_only_from_data_urls",
            R"([{"role":"user","content":[{"type":"input_text","text":"look"},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,QUJD","detail":"auto"},)"
            R"({"type":"input_image","image_url":"https://x.invalid/a.png"}]}])",
            R"([{"content":[{"text":"look","type":"text"},)"
            R"({"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}])"},
        InputCase{
            "message_with_only_dropped_parts_vanishes",
            R"([{"role":"user","content":[{"type":"input_image","image_url":"https://x.invalid"},{"type":"input_file"}]}])",
            "[]"},
        InputCase{"empty_text_part_still_a_block", R"([{"role":"user","content":[{"type":"input_text","text":""}]}])",
                  R"([{"content":[{"text":"","type":"text"}],"role":"user"}])"},
        InputCase{
            "other_roles_kept", R"([{"role":"tool","content":"t"},{"role":"System","content":"s"}])",
            R"([{"content":[{"text":"t","type":"text"}],"role":"tool"},{"content":[{"text":"s","type":"text"}],"role":"System"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SystemCase {
  const char* name;
  // Spliced in right before `"input"`, so a non-empty value must end with a comma.
  const char* extra;  // members added to the request
  const char* input;
  // An empty string is a different expectation from nullptr: the system is present but holds no
  // text.
  const char* expected;  // nullptr: no system
};

class ResponsesSystemConversion : public testing::TestWithParam<SystemCase> {};

TEST_P(ResponsesSystemConversion, Joins) {
  auto req = convert(std::string(R"({"model":"m",)") + GetParam().extra + R"("input":)" + GetParam().input + "}");
  if (GetParam().expected == nullptr) {
    // The streamed dump is evaluated only when the check fails, so an absent system is not
    // dereferenced.
    EXPECT_FALSE(req.system) << json::dump(*req.system);
  } else {
    ASSERT_TRUE(req.system);
    EXPECT_EQ(*req.system, GetParam().expected);
  }
  // Developer text moves into the system, so its role must not survive in the messages, whether or
  // not a system came out.
  for (const auto& m : req.messages) EXPECT_NE(m.role, "developer");
}

// Two separators are at work. Instructions and whole messages are joined by a blank line, in
// request order and skipping the user turn between them: I, D, S give `I\n\nD\n\nS`. Text parts
// inside one message are joined by a single line feed, and the image between A and B leaves no
// gap.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponsesSystemConversion,
    testing::Values(
        SystemCase{
            "instructions_then_messages", R"("instructions":"I",)",
            R"([{"role":"developer","content":"D"},{"role":"user","content":"u"},{"role":"system","content":"S"}])",
            "I\n\nD\n\nS"},
        SystemCase{
            "developer_parts_joined_by_line_feed", "",
            R"([{"role":"developer","content":[{"type":"input_text","text":"A"},{"type":"input_image","image_url":"data:image/png;base64,AA"},{"type":"input_text","text":"B"}]}])",
            "A\nB"},
        SystemCase{"empty_system_text_adds_nothing", "", R"([{"role":"system","content":""}])", nullptr},
        SystemCase{"empty_instructions_kept", R"("instructions":"",)", R"("x")", ""},
        SystemCase{"messages_only", "", R"([{"role":"system","content":"S"}])", "S"}),
    [](const auto& info) { return std::string(info.param.name); });

// A tool is kept if it has a string `name` at its top level, so three of the five remain; a name
// nested under `function` does not count. A missing description becomes an empty string. Null
// parameters stay null, while missing ones become an empty object schema.
TEST(ResponsesConversion, ToolsKeepOnlyNamedElements) {
  auto req = convert(R"({"model":"m","input":"x","tools":[
      {"type":"function","name":"shell","parameters":{"type":"object"},"strict":false},
      {"type":"function","name":"n","description":"d","parameters":null},
      {"type":"function","name":"bare"},
      {"type":"web_search"},
      {"type":"function","function":{"name":"nested"}}]})");
  ASSERT_TRUE(req.tools);
  EXPECT_EQ(json::dump(*req.tools),
            R"([{"description":"","input_schema":{"type":"object"},"name":"shell"},)"
            R"({"description":"d","input_schema":null,"name":"n"},)"
            R"({"description":"","input_schema":{"properties":{},"type":"object"},"name":"bare"}])");

  // When no tool is left the member is absent, not an empty array.
  EXPECT_FALSE(convert(R"({"model":"m","input":"x","tools":[{"type":"web_search"}]})").tools);
  EXPECT_FALSE(convert(R"({"model":"m","input":"x","tools":[{"type":"function","name":null}]})").tools);
}

TEST(ResponsesConversion, ScalarsAndEffort) {
  auto req = convert(R"({"model":"gpt","input":"x","stream":true,"max_output_tokens":64,"temperature":0.2,
                         "tool_choice":{"type":"function","name":"f"},"reasoning":{"effort":"low","summary":"auto"}})");
  EXPECT_EQ(req.model, "gpt");
  EXPECT_TRUE(req.stream);
  EXPECT_EQ(req.max_tokens, 64u);
  EXPECT_EQ(req.temperature, 0.2);
  EXPECT_EQ(json::dump(*req.tool_choice), R"({"name":"f","type":"function"})");
  // Only `effort` is carried over from `reasoning`; `summary` is left behind, and `thinking` stays
  // unset.
  EXPECT_EQ(json::dump(*req.output_config), R"({"effort":"low"})");
  EXPECT_FALSE(req.thinking);

  // Without a string `effort` there is no output config at all. The parser accepts these three
  // shapes, so it is the conversion that passes over them.
  EXPECT_FALSE(convert(R"({"model":"m","input":"x","reasoning":{"summary":"auto"}})").output_config);
  EXPECT_FALSE(convert(R"({"model":"m","input":"x","reasoning":{"effort":2}})").output_config);
  EXPECT_FALSE(convert(R"({"model":"m","input":"x","reasoning":"high"})").output_config);
}

}  // namespace
}  // namespace zv
