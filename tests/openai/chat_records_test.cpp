// Reading POST /v1/chat/completions bodies into the request records.
#include <gtest/gtest.h>

#include <string>

#include "openai/openai_chat.hpp"
#include "openai/openai_test_support.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

// Model and messages are the two fields a body cannot do without. Stream falls back to false, and
// the other fields listed below stay unset.
TEST(ChatRecords, MinimalRequestTakesDefaults) {
  auto r = openai::parse_openai_chat_completions_request(R"({"model":"m","messages":[]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->model, "m");
  EXPECT_TRUE(r->messages.empty());
  EXPECT_FALSE(r->stream);
  // The temperature is held as an optional, so this tests for presence: a temperature of 0 would
  // count as set and fail here.
  EXPECT_FALSE(r->tools || r->tool_choice || r->max_tokens || r->max_completion_tokens || r->temperature ||
               r->reasoning_effort);
}

// The body also carries members that no check below looks at, such as top_p, seed and
// stream_options, and name, refusal and function_call inside a message. They must not stop the
// reading.
TEST(ChatRecords, ReadsEveryField) {
  auto r = openai::parse_openai_chat_completions_request(R"({
    "model": "qwen", "stream": true, "max_tokens": 4294967295, "max_completion_tokens": 7,
    "temperature": 0, "reasoning_effort": "high", "tool_choice": "auto", "tools": [{"type": "function"}],
    "stream_options": {"include_usage": true}, "top_p": 0.9, "seed": 1,
    "messages": [
      {"role": "assistant", "content": null, "name": "bot", "refusal": null, "function_call": {},
       "tool_calls": [{"id": "c1"}]},
      {"role": "tool", "tool_call_id": "c1", "content": "ok"},
      ["user", "hi"]
    ]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->stream);
  // The largest value 32 unsigned bits can hold. One more, 4294967296, is refused among the cases
  // further down, so the two together fix the upper limit.
  EXPECT_EQ(r->max_tokens, 4294967295u);
  EXPECT_EQ(r->max_completion_tokens, 7u);
  // Presence is checked apart from the value, since a temperature of 0 must not be taken for one
  // left out. The body writes it as an integer, which is accepted for this floating-point field.
  ASSERT_TRUE(r->temperature);
  EXPECT_EQ(*r->temperature, 0.0);
  EXPECT_EQ(*r->reasoning_effort, "high");
  EXPECT_EQ(*r->tool_choice, "auto");
  ASSERT_EQ(r->messages.size(), 3u);
  EXPECT_EQ(r->messages[0].role, "assistant");
  EXPECT_FALSE(r->messages[0].content);
  // The calls are kept as the JSON they came in. The reader does not ask for a function or a name
  // here, as this call has just an id; filling such gaps is left to the conversion.
  EXPECT_EQ(json::dump(*r->messages[0].tool_calls), R"([{"id":"c1"}])");
  EXPECT_EQ(r->messages[1].tool_call_id, "c1");
  EXPECT_EQ(r->messages[2].role, "user");  // a message in array form
  EXPECT_EQ(*r->messages[2].content, "hi");
}

// Null equals absent for the optional fields, also for stop, top_p and metadata, which are not
// looked at here. Two limits to this rule are pinned among the refusals: stream does not take
// null, and neither does the content of a user message. The message here has the tool role, where
// null content passes.
TEST(ChatRecords, NullMeansAbsentForOptionalFields) {
  auto r = openai::parse_openai_chat_completions_request(
      R"({"model":"m","max_tokens":null,"tools":null,"tool_choice":null,"reasoning_effort":null,"stop":null,
          "top_p":null,"metadata":null,"messages":[{"role":"tool","content":null,"tool_call_id":null}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->max_tokens || r->tools || r->tool_choice || r->reasoning_effort);
  EXPECT_FALSE(r->messages[0].content || r->messages[0].tool_call_id);
}

// The places run model, messages, tools, tool_choice, stream. The null in the third place leaves
// tools unset, and places missing at the end take their defaults, so five of the nine elements are
// enough. An array of one is refused below, because messages has no default.
TEST(ChatRecords, ArrayFormTakesFieldsByPosition) {
  auto r =
      openai::parse_openai_chat_completions_request(R"(["m", [{"role":"user","content":"x"}], null, "auto", true])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(*r->tool_choice, "auto");
  EXPECT_TRUE(r->stream);
  EXPECT_FALSE(r->max_tokens);
}

using openai_test::Refusal;

// One fixture serves three case lists. Each list needs its own prefix, as gtest tells
// instantiations of the same suite apart by it.
class ChatRecordRefusals : public testing::TestWithParam<Refusal> {};

// The expected text is compared as a prefix, so a case can stop before the wording or position it
// does not care about. The lists give no name function and gtest merely numbers the cases, which
// is why the failure message prints the body.
TEST_P(ChatRecordRefusals, RefusesWholeBody) {
  auto r = openai::parse_openai_chat_completions_request(GetParam().body);
  ASSERT_FALSE(r) << GetParam().body;
  EXPECT_TRUE(r.error().starts_with(GetParam().error_start)) << r.error();
  // Checked apart from the prefix, because many cases end before the position and would otherwise
  // not notice if it went missing.
  EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
}

// The first fault met while reading is the one reported. In {"messages":[{"content":"x"}]} the
// message ends before the request does, so the missing role is named and not the missing model;
// with "tool_call_id":7 in that message, the wrong type comes before the missing role. A repeated
// known field is refused even if both values are equal. For token limits, -1 and 4294967296 are
// integers out of range, while 1.5 is a wrong type. Column 57 is the closing brace of {"a":1},
// which takes up columns 51 to 57.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatRecordRefusals,
    testing::Values(
        Refusal{R"({"messages":[]})", "missing field `model`"}, Refusal{R"({})", "missing field `model`"},
        Refusal{R"({"model":"m"})", "missing field `messages`"},
        // A missing field is only seen once the record has been read whole.
        Refusal{R"({"messages":[],"stream":"true"})", "invalid type: string \"true\", expected a boolean"},
        Refusal{R"({"messages":[{"content":"x"}]})", "missing field `role`"},
        Refusal{R"({"model":"m","messages":[{"content":"x","tool_call_id":7}]})", "invalid type: integer"},
        Refusal{R"({"model":"m","messages":[{"content":"x"}]})", "missing field `role`"},
        Refusal{R"({"model":"m","messages":[],"messages":[]})", "duplicate field `messages`"},
        Refusal{R"({"model":"m","messages":[],"stream":null})", "invalid type: null"},
        Refusal{R"({"model":"m","messages":[],"stream":"true"})", "invalid type: string"},
        Refusal{R"({"model":"m","messages":[],"max_completion_tokens":4294967296})", "invalid value"},
        Refusal{R"({"model":"m","messages":[],"max_completion_tokens":1.5})", "invalid type: floating point"},
        Refusal{R"({"model":"m","messages":[],"max_tokens":-1})", "invalid value"},
        Refusal{R"({"model":7,"messages":[]})", "invalid type: integer"},
        Refusal{R"({"model":"m","messages":{}})", "invalid type: map"},
        // Content that is neither text nor parts is refused by name rather than dropped.
        Refusal{R"({"model":"m","messages":[{"role":"user","content":{"a":1}}]})",
                "`messages[0].content`: invalid type: map, expected a string or an array of content parts at line 1 "
                "column 57"},
        Refusal{R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":7}]})",
                "`messages[1].content`: invalid type: integer `7`, expected a string or an array of content parts"},
        Refusal{R"({"model":"m","messages":[{"role":"tool","tool_call_id":7,"content":"x"}]})",
                "invalid type: integer"},
        Refusal{R"({"model":"m","messages":["hello"]})",
                "invalid type: string \"hello\", expected struct OpenAiChatMessage"},
        Refusal{R"("text")", "invalid type: string \"text\", expected struct OpenAiChatCompletionsRequest"},
        Refusal{R"(["m"])", "invalid length 1, expected struct OpenAiChatCompletionsRequest with 9 elements"},
        Refusal{R"({"model":"m","messages":[[]]})",
                "invalid length 0, expected struct OpenAiChatMessage with 4 elements"},
        Refusal{R"(["m",[],null,null,false,null,null,null,null,"extra"])", "trailing characters"}));

// A part that is no object, or a text part whose text is not a string, would reach the engine as nothing: the
// turn gone without a word. Wherever a text part can sit (any role's content, tool and system messages included)
// it is refused by its field's name instead, as is a role that is not text.
INSTANTIATE_TEST_SUITE_P(
    WrongTypedText, ChatRecordRefusals,
    testing::Values(
        Refusal{R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"assistant","content":"a"},)"
                R"({"role":"user","content":[{"type":"text","text":5}]}]})",
                "`messages[2].content[0].text`: invalid type: integer `5`, expected a string at line 1 column 142"},
        Refusal{R"({"model":"m","messages":[{"role":"user","content":["hi"]}]})",
                "`messages[0].content[0]`: invalid type: string \"hi\", expected a content part"},
        Refusal{R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},null]}]})",
                "`messages[0].content[1]`: invalid type: null, expected a content part"},
        Refusal{R"({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})",
                "`messages[0].content[0]`: missing field `text`"},
        Refusal{R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"text","text":null}]}]})",
                "`messages[0].content[0].text`: invalid type: null, expected a string"},
        Refusal{R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":{"a":1}}]}]})",
                "`messages[0].content[0].text`: invalid type: map, expected a string"},
        Refusal{R"({"model":"m","messages":[{"role":"developer","content":[7]}]})",
                "`messages[0].content[0]`: invalid type: integer `7`, expected a content part"},
        Refusal{
            R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c","content":[{"type":"text","text":["x"]}]}]})",
            "`messages[0].content[0].text`: invalid type: sequence, expected a string"},
        Refusal{R"({"model":"m","messages":[{"role":5,"content":"hi"}]})",
                "`messages[0].role`: invalid type: integer `5`, expected a string at line 1 column 50"},
        Refusal{R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":null}]})",
                "`messages[1].role`: invalid type: null, expected a string"}));

// A user's turn that would reach the engine as nothing, named where it sits also in a message given as an array, and
// the members beside the fields that are checked for their type.
INSTANTIATE_TEST_SUITE_P(
    DroppedTurnsAndMembers, ChatRecordRefusals,
    testing::Values(
        Refusal{R"({"model":"m","messages":[["user"]]})", "`messages[0]`: missing field `content`"},
        Refusal{R"({"model":"m","messages":[["user",[]]]})",
                "`messages[0][1]`: invalid length 0, expected at least one content part"},
        Refusal{R"({"model":"m","messages":[{"role":"user","content":null,"tool_calls":[]}]})",
                "`messages[0].content`: invalid type: null, expected a string or an array of content parts"},
        Refusal{R"(["m",[],[{"type":"function","function":{"name":1}}]])",
                "`[2][0].function.name`: invalid type: integer `1`, expected a string"},
        Refusal{R"({"model":"m","messages":[],"stop":[null]})", "`stop[0]`: invalid type: null, expected a string"},
        Refusal{R"({"model":"m","messages":[],"top_p":0.5,"top_p":"x"})",
                "`top_p`: invalid type: string \"x\", expected a number"}));

// Content parts of kinds the conversion does not read are no refusal: clients send kinds the gateway does not
// know.
TEST(ChatRecords, ContentPartsOfOtherKindsPass) {
  // The type check on text hangs on "type":"text": the system part {"text":5} has no type and
  // passes, though the same value in a typed text part is refused above. Assistant messages may
  // have null content or an empty list of parts, whereas a user message may have neither. A user's
  // text part may hold an empty string, as the first message shows.
  auto r = openai::parse_openai_chat_completions_request(R"({"model":"m","messages":[
      {"role":"user","content":[{"type":"text","text":""},{"type":"image_url","image_url":{"url":"https://x/a.png"}},
        {"type":"input_audio","input_audio":{"data":"AA","format":"wav"}},{"type":"file","file":{"file_id":"f"}}]},
      {"role":"assistant","content":[{"type":"refusal","refusal":"no"}]},
      {"role":"tool","tool_call_id":"c","content":[{"type":"text","text":"ok"},{"text":"untyped"}]},
      {"role":"system","content":[{"text":5}]},{"role":"assistant","content":null},{"role":"assistant","content":[]}]})");
  ASSERT_TRUE(r) << r.error();
  // Six messages went in, so none was dropped for holding parts of other kinds.
  EXPECT_EQ(r->messages.size(), 6u);
}

// The rule against duplicates covers the fields the record keeps, such as messages, and not
// members it merely passes over. A member with a checked type is still checked at each occurrence:
// top_p given as 0.5 and then as "x" is refused above.
TEST(ChatRecords, DuplicateUnknownMemberIsNotARefusal) {
  auto r = openai::parse_openai_chat_completions_request(R"({"model":"m","messages":[],"seed":1,"seed":2})");
  EXPECT_TRUE(r) << r.error();
}

// A role has to be a string, but there is no list of permitted ones. The conversion relies on
// this, as it hands roles such as "function" on unchanged.
TEST(ChatRecords, AcceptsAnyRoleText) {
  auto r = openai::parse_openai_chat_completions_request(
      R"({"model":"m","messages":[{"role":"function","content":"a"},{"role":"critic","content":"b"}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->messages[0].role, "function");
  EXPECT_EQ(r->messages[1].role, "critic");
}

// Builds balanced empty arrays, nested(3) giving "[[[]]]". The depth must not be negative, since
// it is converted to an unsigned length.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The nesting limit applies to values that are stored. The same 200 levels pass under an unknown
// member, be it in the request or in a message, because such a value is skipped and not built.
// Whoever turns an ignored member into a kept field therefore also makes deep values in it a
// refusal.
TEST(ChatRecords, DeepValuesAreSkippedUnlessAFieldHoldsThem) {
  const std::string deep = nested(200);
  struct Case {
    std::string body;
    bool accepted;
  };
  // In the content case the inner arrays would not be valid content parts either, yet the expected
  // error is the nesting limit, so that limit is reported ahead of the check on parts.
  const Case cases[] = {
      {R"({"model":"m","messages":[],"prediction":)" + deep + "}", true},
      {R"({"model":"m","messages":[{"role":"user","content":"x","extra":)" + deep + "}]}", true},
      {R"({"model":"m","messages":[{"role":"user","content":)" + deep + "}]}", false},
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"parameters":)" + deep + "}}]}", false},
      {R"({"model":"m","messages":[],"tool_choice":)" + deep + "}", false},
  };
  for (const Case& c : cases) {
    auto r = openai::parse_openai_chat_completions_request(c.body);
    // The body is cut to 60 characters, enough to tell the cases apart without printing hundreds
    // of brackets.
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.body.substr(0, 60);
    // The error is read just when there is one. A body accepted against expectation has already
    // been reported by the line above.
    if (!c.accepted && !r) {
      EXPECT_TRUE(r.error().starts_with("recursion limit exceeded")) << r.error();
    }
  }
}

// Lines and columns count from 1. The message {"content":"x"} is alone on the third line and 15
// characters long, so column 15 is its closing brace: the role can be declared missing no earlier
// than that. The end of the whole body, two characters further on, is not what gets reported.
TEST(ChatRecords, PositionPointsAtTheRecordHoldingTheFault) {
  auto r = openai::parse_openai_chat_completions_request("{\"model\":\"m\",\n\"messages\":[\n{\"content\":\"x\"}]}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing field `role` at line 3 column 15");
}

}  // namespace
}  // namespace zv
