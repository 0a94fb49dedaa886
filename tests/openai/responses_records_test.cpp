// Reading POST /v1/responses bodies: request members, and items/parts matched by the members they carry.
#include <gtest/gtest.h>

#include <string>

#include "openai/openai_responses.hpp"
#include "openai/openai_test_support.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

// Feeds JSON bodies to the Responses parser and checks what it stores, what it refuses, and which
// variant alternative an item or part becomes. Accepted bodies are inspected through `std::get` on
// the input, which holds either a string or a vector of items. Refusals are compared by the start
// of their error text, which names the place of the fault. The kind suites at the end wrap one
// item or part in a full body and compare the variant's index with an enum, so those enums have to
// follow the order of the variant's alternatives.
TEST(ResponsesRecords, MinimalRequestTakesDefaults) {
  auto r = openai::parse_openai_responses_request(R"({"model":"m","input":"hello"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(std::get<std::string>(r->input), "hello");
  EXPECT_FALSE(r->stream);
  // One check for six optional members: if any of them were set, the whole expression would be
  // true and the test would fail.
  EXPECT_FALSE(r->instructions || r->tools || r->tool_choice || r->max_output_tokens || r->temperature || r->reasoning);
}

// Null counts as absent for the optional members here, but not for `stream`, where the refusal
// cases expect `invalid type: null`. An empty `input` array is accepted, and the integer `1` is
// read as the temperature 1.0.
TEST(ResponsesRecords, NullMeansAbsentAndUnknownMembersAreSkipped) {
  auto r = openai::parse_openai_responses_request(
      R"({"model":"m","input":[],"tools":null,"tool_choice":null,"reasoning":null,"store":false,
          "include":["reasoning.encrypted_content"],"parallel_tool_calls":true,"max_output_tokens":12,
          "temperature":1})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->tools || r->tool_choice || r->reasoning);
  EXPECT_EQ(r->max_output_tokens, 12u);
  EXPECT_EQ(r->temperature, 1.0);
}

using openai_test::Refusal;

class ResponsesRecordRefusals : public testing::TestWithParam<Refusal> {};

TEST_P(ResponsesRecordRefusals, RefusesWholeBody) {
  auto r = openai::parse_openai_responses_request(GetParam().body);
  ASSERT_FALSE(r) << GetParam().body;
  // Only the beginning has to match, so a case may leave out the position or the tail of a long
  // message. Cases that do give a column pin it down.
  EXPECT_TRUE(r.error().starts_with(GetParam().error_start)) << r.error();
}

// Members are checked as they are read, and missing ones only at the end:
// `{"input":"x","stream":1}` complains of the boolean, not of the absent `model`. With both
// required members gone, `model` is named first. Columns point to where reading stopped: column 42
// is the brace after the `5` of `instructions`, since a number ends only at the next character,
// while column 84 is the closing brace of the map itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponsesRecordRefusals,
    testing::Values(
        Refusal{R"({"model":"m"})", "missing field `input`"}, Refusal{R"({"input":"x"})", "missing field `model`"},
        Refusal{R"({})", "missing field `model`"},
        Refusal{R"({"input":"x","stream":1})", "invalid type: integer `1`, expected a boolean"},
        Refusal{R"({"model":"m","stream":"yes"})", "invalid type: string"},
        Refusal{R"({"model":"m","model":"m","input":"x"})", "duplicate field `model`"},
        Refusal{R"({"model":"m","input":{"role":"user","content":"x"}})",
                "data did not match any variant of untagged enum OpenAiResponsesInput"},
        Refusal{R"({"model":"m","input":3})", "data did not match any variant of untagged enum OpenAiResponsesInput"},
        Refusal{R"({"model":"m","input":null})",
                "data did not match any variant of untagged enum OpenAiResponsesInput"},
        Refusal{R"({"model":"m","input":"x","stream":null})", "invalid type: null"},
        Refusal{R"({"model":"m","input":"x","max_output_tokens":"9"})", "invalid type: string"},
        Refusal{R"({"model":"m","input":"x","instructions":5})",
                "`instructions`: invalid type: integer `5`, expected a string at line 1 column 42"},
        Refusal{R"(true)", "invalid type: boolean `true`, expected struct OpenAiResponsesRequest"},
        Refusal{R"([])", "invalid length 0, expected struct OpenAiResponsesRequest with 9 elements"},
        // A message whose text could not be read is refused rather than dropped.
        Refusal{R"({"model":"m","input":[{"role":"user","content":"a"},{"role":"user","content":{"a":1}}]})",
                "`input[1].content`: invalid type: map, expected a string or an array of content parts at "
                "line 1 column 84"},
        Refusal{R"({"model":"m","input":[{"role":"user","content":42}]})",
                "`input[0].content`: invalid type: integer `42`, expected a string or an array"},
        Refusal{R"({"model":"m","input":[{"role":5,"content":"hi"}]})",
                "`input[0].role`: invalid type: integer `5`, expected a string"},
        Refusal{R"(["m"])", "invalid length 1, expected struct OpenAiResponsesRequest with 9 elements"}));

// A part that is no object, or a part of a text kind whose text is not a string, would be dropped with the turn it
// carries; it is refused by its field's name instead, in messages of every role.
INSTANTIATE_TEST_SUITE_P(
    WrongTypedText, ResponsesRecordRefusals,
    testing::Values(
        Refusal{R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":5}]}]})",
                "`input[0].content[0].text`: invalid type: integer `5`, expected a string at line 1 column 78"},
        Refusal{R"({"model":"m","input":[{"role":"user","content":"a"},)"
                R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":null}]}]})",
                "`input[1].content[0].text`: invalid type: null, expected a string"},
        Refusal{R"({"model":"m","input":[{"role":"user","content":[{"type":"text","text":{"a":1}}]}]})",
                "`input[0].content[0].text`: invalid type: map, expected a string"},
        Refusal{R"({"model":"m","input":[{"role":"developer","content":["be brief"]}]})",
                "`input[0].content[0]`: invalid type: string \"be brief\", expected a content part"},
        Refusal{R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"a"},3]}]})",
                "`input[0].content[1]`: invalid type: integer `3`, expected a content part"},
        Refusal{R"({"model":"m","input":[{"role":"system","content":[{"type":"input_text"}]}]})",
                "`input[0].content[0]`: missing field `text`"}));

// An item or a part that the kinds would read otherwise than the check: a member they read, given twice. Repeated
// members nobody reads pass.
INSTANTIATE_TEST_SUITE_P(
    RepeatedMembers, ResponsesRecordRefusals,
    testing::Values(Refusal{R"({"model":"m","input":[{"role":"user","role":"user","content":"x"}]})",
                            "`input[0]`: duplicate field `role` at line 1 column 65"},
                    Refusal{R"({"model":"m","input":[{"role":"user","content":[{"text":"a","image_url":"u",)"
                            R"("image_url":"v"}]}]})",
                            "`input[0].content[0]`: duplicate field `image_url`"},
                    Refusal{R"({"model":"m","input":[{"type":"reasoning","type":"message","summary":[]}]})",
                            "`input[0]`: duplicate field `type`"},
                    Refusal{R"(["m",[{"role":"user","content":[]}]])",
                            "`[1][0].content`: invalid length 0, expected at least one content part"}));

// Here `x` is repeated inside a part and `id` inside an item. Neither decides a kind or is stored,
// so the repeat is harmless, unlike a second `role`, `type` or `image_url`.
TEST(ResponsesRecords, RepeatedMembersNoKindReadsPass) {
  auto r = openai::parse_openai_responses_request(
      R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"a","x":1,"x":2}],"id":1,"id":2}]})");
  ASSERT_TRUE(r) << r.error();
}

// Many items that repeat members no kind reads pass as a few do; the one that repeats `type` after them is refused
// naming its own place.
TEST(ResponsesRecords, RepeatedMembersAtLargeCounts) {
  const std::string item = R"({"role":"user","content":[{"type":"input_text","text":"a","x":1,"x":2}],"id":1,"id":2})";
  // The small count shows the rule, the large one that it still holds when a body carries tens of
  // thousands of repeats.
  for (std::size_t n : {2, 30000}) {
    std::string items;
    // Each copy leaves a trailing comma, so one more item must follow: a good one for the accepted
    // body, a bad one for the refused body.
    for (std::size_t i = 0; i < n; ++i) items += item + ",";
    auto read = openai::parse_openai_responses_request(R"({"model":"m","input":[)" + items + item + "]}");
    ASSERT_TRUE(read) << read.error();
    // The n copies plus the final item. With n = 2 that makes three items, and the bad one below
    // sits at `input[2]`.
    EXPECT_EQ(std::get<std::vector<openai::OpenAiResponsesInputItem>>(read->input).size(), n + 1);
    auto refused = openai::parse_openai_responses_request(R"({"model":"m","input":[)" + items +
                                                          R"({"type":"reasoning","type":"message"}]})");
    ASSERT_FALSE(refused);
    // The text stops at the line number because the column grows with n.
    EXPECT_TRUE(refused.error().starts_with("`input[" + std::to_string(n) + "]`: duplicate field `type` at line 1"))
        << refused.error();
  }
}

// Content parts of kinds the conversion does not read pass, and a tool's output travels on as its JSON text
// whatever it holds.
TEST(ResponsesRecords, ContentPartsOfOtherKindsPass) {
  // The strict check on `text` covers text kinds only, so `input_audio` with a null `text` passes,
  // and so does a part with text but no type. The `5` and the bare `7` would be refused as message
  // content, but they sit in a tool output, which is not checked as content parts.
  auto r = openai::parse_openai_responses_request(R"({"model":"m","input":[
      {"role":"user","content":[{"type":"input_image","image_url":"https://x/a.png"},{"type":"input_file","file_id":"f"},
        {"type":"input_audio","text":null},{"text":"read without a type"}]},
      {"type":"message","role":"assistant","content":[{"type":"refusal","refusal":"no"}]},
      {"type":"reasoning","summary":[],"content":null,"encrypted_content":"e"},
      {"type":"function_call_output","call_id":"c","output":[{"type":"input_text","text":5},7]}]})");
  ASSERT_TRUE(r) << r.error();
  // The reasoning item is counted too: parsing keeps items of kinds it does not model instead of
  // removing them.
  EXPECT_EQ(std::get<std::vector<openai::OpenAiResponsesInputItem>>(r->input).size(), 4u);
}

// The positions run model, input, instructions, and the members after the last element given take
// their defaults. `input` is required, which is why `["m"]` is among the refusals.
TEST(ResponsesRecords, ArrayFormTakesMembersByPosition) {
  auto r = openai::parse_openai_responses_request(R"(["m", "hi", "be brief"])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->instructions, "be brief");
  EXPECT_FALSE(r->stream);
}

// 200 nested arrays are harmless in a member that is skipped, but exceed the recursion limit where
// the value is kept. That includes an array standing as an item of its own, a tool output and the
// `effort` inside `reasoning`.
TEST(ResponsesRecords, DeepValuesAreSkippedUnlessInputOrAFieldHoldsThem) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"model":"m","input":"x","client_metadata":)" + deep + "}", true},
      {R"({"model":"m","input":[{"role":"user","content":"x"},)" + deep + "]}", false},
      {R"({"model":"m","input":[{"type":"function_call_output","call_id":"c","output":)" + deep + "}]}", false},
      {R"({"model":"m","input":"x","reasoning":{"effort":)" + deep + "}}", false},
  };
  for (const Case& c : cases) {
    auto r = openai::parse_openai_responses_request(c.body);
    // Non-fatal, so the remaining bodies are still tried; the message shows just the first 60
    // characters because the nesting would flood the log.
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.body.substr(0, 60);
    // The error may be read only if parsing failed, so a body accepted by mistake is left to the
    // check above.
    if (!c.accepted && !r) {
      EXPECT_TRUE(r.error().starts_with("recursion limit exceeded")) << r.error();
    }
  }
}

// Cast from the variant's index, so the order is part of the test: reordering either this enum or
// the item's alternatives alone would make cases compare the wrong kinds.
enum class Kind { FunctionCallOutput, FunctionCall, LocalShellCall, Message, Other };

struct ItemCase {
  const char* item;
  Kind kind;
};

class ResponsesItemKinds : public testing::TestWithParam<ItemCase> {};

TEST_P(ResponsesItemKinds, MatchesByMembers) {
  // Read through a whole body so that repeated members are seen as the parser reports them.
  auto r = openai::parse_openai_responses_request(std::string(R"({"model":"m","input":[)") + GetParam().item + "]}");
  ASSERT_TRUE(r) << r.error();
  const auto& items = std::get<std::vector<openai::OpenAiResponsesInputItem>>(r->input);
  ASSERT_EQ(items.size(), 1u);
  // The cast does no range check of its own; an index that is not the expected one simply compares
  // unequal and prints the item.
  EXPECT_EQ(static_cast<Kind>(items[0].index()), GetParam().kind) << GetParam().item;
}

// The members decide, not the `type`: `anything` with a `call_id` and an `output` is a call
// output, while a `function_call` without `arguments` is Other. An item that fits both a message
// and a call output becomes the latter. Null is enough for `output` and `action`, but a message
// with null `content` falls to Other.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponsesItemKinds,
    testing::Values(
        ItemCase{R"({"role":"user","content":"x"})", Kind::Message},
        ItemCase{R"({"type":"message","role":"user","content":[{"type":"input_text","text":"x"}]})", Kind::Message},
        ItemCase{R"({"type":"function_call","call_id":"c","name":"f","arguments":"{}"})", Kind::FunctionCall},
        ItemCase{R"({"type":"function_call","call_id":"c","name":"f"})", Kind::Other},
        ItemCase{R"({"type":"local_shell_call","call_id":"c","action":null})", Kind::LocalShellCall},
        ItemCase{R"({"type":"anything","call_id":"c","output":null})", Kind::FunctionCallOutput},
        ItemCase{R"({"role":"user","content":"x","type":"t","call_id":"c","output":"o"})", Kind::FunctionCallOutput},
        ItemCase{R"({"type":"reasoning","summary":[]})", Kind::Other},
        ItemCase{R"({"type":"item_reference","id":"x"})", Kind::Other},
        ItemCase{R"({"role":"assistant","content":null})", Kind::Other},
        ItemCase{R"({"role":"user","content":"x","extra":1,"extra":2})", Kind::Message}));

// Follows the order of the part variant's alternatives, for the same cast from an index.
enum class PartKind { Text, Image, Other };

struct PartCase {
  const char* part;
  PartKind kind;
};

class ResponsesPartKinds : public testing::TestWithParam<PartCase> {};

TEST_P(ResponsesPartKinds, MatchesByMembers) {
  // The part is wrapped in a user message with a role and an array as content, so that the item is
  // read as a message and its parts can be reached.
  auto r = openai::parse_openai_responses_request(std::string(R"({"model":"m","input":[{"role":"user","content":[)") +
                                                  GetParam().part + "]}]}");
  ASSERT_TRUE(r) << r.error();
  const auto& items = std::get<std::vector<openai::OpenAiResponsesInputItem>>(r->input);
  // `std::get` throws if the item became another alternative, which fails the test before any part
  // is looked at.
  const auto& message = std::get<openai::OpenAiResponsesMessage>(items.at(0));
  const auto& parts = std::get<std::vector<openai::OpenAiResponsesInputContentPart>>(message.content);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(static_cast<PartKind>(parts[0].index()), GetParam().kind) << GetParam().part;
}

// Text wins when a part carries both `text` and `image_url`. An image needs only its `image_url`,
// with no type; `detail` may be missing, null or a string, but the number `3` turns the part into
// Other rather than refusing the body.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponsesPartKinds,
    testing::Values(PartCase{R"({"type":"input_text","text":"x"})", PartKind::Text},
                    PartCase{R"({"text":"x","image_url":"data:image/png;base64,AA"})", PartKind::Text},
                    PartCase{R"({"type":"input_image","image_url":"u","detail":"auto"})", PartKind::Image},
                    PartCase{R"({"type":"input_image","image_url":"u","detail":null})", PartKind::Image},
                    PartCase{R"({"type":"input_image","image_url":"u","detail":3})", PartKind::Other},
                    PartCase{R"({"type":"refusal","refusal":"no"})", PartKind::Other},
                    PartCase{R"({"image_url":"u"})", PartKind::Image}));

}  // namespace
}  // namespace zv
