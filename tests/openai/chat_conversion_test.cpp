// Chat Completions requests turned into the canonical request.
#include <gtest/gtest.h>

#include <string>

#include "openai/openai_chat.hpp"
#include "openai/openai_test_support.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

// Takes a body through both stages, first the reader and then the conversion, so a case here also
// relies on the reader accepting its body. The check is an EXPECT because gtest's ASSERT macros
// return without a value and cannot stand in a function that returns one.
AnthropicRequest convert_chat(const std::string& body) {
  auto r = openai::parse_openai_chat_completions_request(body);
  EXPECT_TRUE(r) << r.error();
  return openai::openai_chat_completions_to_anthropic_request(std::move(r).value());
}

// Splices the messages into the body as raw JSON text, so the argument must be a whole JSON array
// and not a quoted string.
AnthropicRequest convert_messages(const std::string& messages) {
  return convert_chat(R"({"model":"m","messages":)" + messages + "}");
}

using openai_test::dump_messages;

// The lifted texts are joined in message order with a blank line between them, "A" and "B" giving
// "A\n\nB". The user message that stood between them is all that remains in the list.
TEST(ChatConversion, SystemAndDeveloperMessagesAreLiftedWhereverTheyStand) {
  auto req = convert_messages(
      R"([{"role":"developer","content":"A"},{"role":"user","content":"hi"},{"role":"system","content":"B"}])");
  ASSERT_TRUE(req.system);
  EXPECT_EQ(*req.system, "A\n\nB");
  EXPECT_EQ(dump_messages(req), R"([{"content":[{"text":"hi","type":"text"}],"role":"user"}])");
}

// The name ends up in the gtest name, so it must be unique within the list and hold just letters,
// digits and underscores. The expected messages are compared as dumped text, which means their
// object keys have to be written in alphabetical order.
struct MessagesCase {
  const char* name;
  const char* messages;
  const char* expected_messages;
  const char* expected_system;  // nullptr: none
};

class ChatMessageConversion : public testing::TestWithParam<MessagesCase> {};

// Compares the dumped list as a whole, so an extra block, a merged message or a changed order
// fails the case as surely as a wrong value does.
TEST_P(ChatMessageConversion, Converts) {
  const auto& c = GetParam();
  auto req = convert_messages(c.messages);
  EXPECT_EQ(dump_messages(req), c.expected_messages);
  // The text after << is evaluated on failure alone, so the empty optional is not dereferenced
  // when the case passes.
  if (c.expected_system == nullptr) {
    EXPECT_FALSE(req.system) << json::dump(*req.system);
  } else {
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(req.system);
    EXPECT_EQ(*req.system, c.expected_system);
  }
}

// Parts inside one system message are joined by a single line feed, while separate messages get a
// blank line between them. A part without a type counts as text if its text is a string. Tool
// arguments are parsed from their string: "[1,2]" becomes an array, while "not json" and arguments
// given as an object both become {}. A tool call without a usable id or name still yields a block
// with empty strings. Of the image parts just the object form with a base64 data URL survives; the
// web address, the bare string and the audio part are left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatMessageConversion,
    testing::Values(
        MessagesCase{"empty_system_adds_nothing",
                     R"([{"role":"system","content":""},{"role":"system","content":null}])", "[]", nullptr},
        MessagesCase{
            "system_parts_joined_by_line_feed",
            R"([{"role":"system","content":[{"type":"text","text":"a"},{"text":"b"},{"type":"other","text":7}]}])",
            "[]", "a\nb"},
        MessagesCase{"capital_system_is_a_plain_role", R"([{"role":"System","content":"x"}])",
                     R"([{"content":[{"text":"x","type":"text"}],"role":"System"}])", nullptr},
        MessagesCase{"empty_user_text_keeps_an_empty_message", R"([{"role":"user","content":""}])",
                     R"([{"content":[],"role":"user"}])", nullptr},
        MessagesCase{
            "tool_messages_are_never_merged",
            R"([{"role":"tool","tool_call_id":"a","content":"1"},{"role":"tool","content":[{"type":"text","text":"a"},{"text":"b"}]}])",
            R"([{"content":[{"content":"1","tool_use_id":"a","type":"tool_result"}],"role":"user"},)"
            R"({"content":[{"content":"a\nb","tool_use_id":"","type":"tool_result"}],"role":"user"}])",
            nullptr},
        MessagesCase{"tool_message_without_content_gives_empty_text", R"([{"role":"tool","tool_call_id":"a"}])",
                     R"([{"content":[{"content":"","tool_use_id":"a","type":"tool_result"}],"role":"user"}])", nullptr},
        MessagesCase{
            "assistant_tool_call_with_null_content",
            R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]}])",
            R"([{"content":[{"id":"c1","input":{"x":1},"name":"f","type":"tool_use"}],"role":"assistant"}])", nullptr},
        MessagesCase{"text_then_tool_calls_with_odd_arguments",
                     R"([{"role":"assistant","content":"Let me look.","tool_calls":[)"
                     R"({"id":"a","function":{"name":"f","arguments":"not json"}},)"
                     R"({"id":"b","function":{"name":"g","arguments":"[1,2]"}},)"
                     R"({"id":"c","function":{"name":"h","arguments":{"k":1}}},)"
                     R"({"id":5})"
                     R"(]}])",
                     R"([{"content":[{"text":"Let me look.","type":"text"},)"
                     R"({"id":"a","input":{},"name":"f","type":"tool_use"},)"
                     R"({"id":"b","input":[1,2],"name":"g","type":"tool_use"},)"
                     R"({"id":"c","input":{},"name":"h","type":"tool_use"},)"
                     R"({"id":"","input":{},"name":"","type":"tool_use"}],"role":"assistant"}])",
                     nullptr},
        MessagesCase{
            "image_parts_only_from_base64_data_urls",
            R"([{"role":"user","content":[{"type":"text","text":"see"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
            R"({"type":"image_url","image_url":{"url":"https://example.invalid/a.png"}},)"
            R"({"type":"image_url","image_url":"data:image/png;base64,AAAA"},)"
            R"({"type":"input_audio","input_audio":{}}]}])",
            R"([{"content":[{"text":"see","type":"text"},)"
            R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}])",
            nullptr},
        MessagesCase{"other_roles_kept_verbatim_even_when_empty", R"([{"role":"function","content":null}])",
                     R"([{"content":[],"role":"function"}])", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// When both token limits are given, max_tokens wins: 100 is taken and 200 ignored. The tool choice
// and the effort are handed on as written, so even an unknown effort such as "banana" reaches
// output_config, and setting an effort does not switch thinking on.
TEST(ChatConversion, ScalarSettings) {
  auto req = convert_chat(
      R"({"model":"qwen","messages":[],"max_tokens":100,"max_completion_tokens":200,"stream":true,
          "temperature":0.5,"tool_choice":"required","reasoning_effort":"banana"})");
  EXPECT_EQ(req.model, "qwen");
  EXPECT_EQ(req.max_tokens, 100u);
  EXPECT_TRUE(req.stream);
  EXPECT_EQ(req.temperature, 0.5);
  EXPECT_EQ(*req.tool_choice, "required");
  EXPECT_EQ(json::dump(*req.output_config), R"({"effort":"banana"})");
  EXPECT_FALSE(req.thinking);

  // With max_tokens absent, max_completion_tokens takes its place.
  EXPECT_EQ(convert_chat(R"({"model":"m","messages":[],"max_completion_tokens":200})").max_tokens, 200u);
  // An effort that is not a string passes the reader and is dropped by the conversion, leaving no
  // output_config at all.
  EXPECT_FALSE(convert_chat(R"({"model":"m","messages":[],"reasoning_effort":3})").output_config);
}

// The tools text is spliced into the body unquoted, so it must be valid JSON. A null expectation
// means the field is absent, which is different from an empty list.
struct ToolsCase {
  const char* tools;
  const char* expected;  // nullptr: no tools
};

class ChatToolConversion : public testing::TestWithParam<ToolsCase> {};

TEST_P(ChatToolConversion, Converts) {
  auto req = convert_chat(std::string(R"({"model":"m","messages":[],"tools":)") + GetParam().tools + "}");
  if (GetParam().expected == nullptr) {
    EXPECT_FALSE(req.tools) << json::dump(*req.tools);
  } else {
    ASSERT_TRUE(req.tools);
    EXPECT_EQ(json::dump(*req.tools), GetParam().expected);
  }
}

// An entry is kept for its function's name, whatever its type says: "ignored" passes, while an
// entry with no function, an empty one or a null name is dropped. If nothing is left, tools is
// absent rather than "[]". A missing description becomes "", and missing parameters become an
// empty object schema, but an explicit null stays null and given parameters are passed on without
// adding properties.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatToolConversion,
    testing::Values(
        ToolsCase{R"([{"type":"function","function":{"name":"f"}}])",
                  R"([{"description":"","input_schema":{"properties":{},"type":"object"},"name":"f"}])"},
        ToolsCase{R"([{"type":"function","function":{"name":"f","description":"d","parameters":null}}])",
                  R"([{"description":"d","input_schema":null,"name":"f"}])"},
        ToolsCase{
            R"([{"function":{"name":"f","parameters":{"type":"object","required":["p"]}},"type":"ignored"},{"type":"other"},{"function":{}}])",
            R"([{"description":"","input_schema":{"required":["p"],"type":"object"},"name":"f"}])"},
        ToolsCase{R"([{"type":"other"}])", nullptr}, ToolsCase{"[]", nullptr},
        ToolsCase{R"([{"type":"function","function":null},{"function":{"name":null}}])", nullptr}));

// For a refused URL the media type and data are not compared, so those cases leave them empty.
struct DataUrlCase {
  const char* url;
  bool accepted;
  const char* media_type;
  const char* data;
};

class DataUrls : public testing::TestWithParam<DataUrlCase> {};

TEST_P(DataUrls, Parse) {
  auto parsed = openai::parse_data_url(GetParam().url);
  // Stops the case when acceptance differs; the fields are then read just for a parsed result.
  ASSERT_EQ(parsed.has_value(), GetParam().accepted);
  if (parsed) {
    EXPECT_EQ(parsed->media_type, GetParam().media_type);
    EXPECT_EQ(parsed->data, GetParam().data);
  }
}

// The URL must begin with "data:" and contain ";base64," in lower case with its comma. The media
// type before the marker and the data after it may both be empty. The data is not checked for
// being base64: "a,b" comes back whole, although a comma is no base64 character.
INSTANTIATE_TEST_SUITE_P(Cases, DataUrls,
                         testing::Values(DataUrlCase{"data:image/png;base64,AAAA", true, "image/png", "AAAA"},
                                         DataUrlCase{"data:;base64,AAAA", true, "", "AAAA"},
                                         DataUrlCase{"data:image/png;base64,", true, "image/png", ""},
                                         DataUrlCase{"data:image/png;base64,a,b", true, "image/png", "a,b"},
                                         DataUrlCase{"data:image/png;BASE64,AAAA", false, "", ""},
                                         DataUrlCase{"data:image/png,AAAA", false, "", ""},
                                         DataUrlCase{"data:image/png;base64", false, "", ""},
                                         DataUrlCase{"https://x.invalid/a.png", false, "", ""}));

}  // namespace
}  // namespace zv
