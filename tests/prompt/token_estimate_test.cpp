// Token estimates and the two request probes.
#include "prompt/token_estimate.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace zv::protocol;

namespace zv {
namespace {

// Takes the parse result's value without checking it, so the text given must be valid JSON.
json::Value j(const std::string& text) { return json::parse(text).value(); }

struct EstimateCase {
  // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
  // digits and underscores.
  const char* name;
  // JSON text and not bare text: a string content carries its own quotes, and a list of blocks its
  // brackets.
  std::string content;
  std::uint64_t expected;
};

class MessageEstimates : public testing::TestWithParam<EstimateCase> {};

TEST_P(MessageEstimates, Estimate) {
  EXPECT_EQ(prompt::estimate_message_tokens(AnthropicMessage{"user", j(GetParam().content)}), GetParam().expected);
}

// The 40000 characters of data would come to 10000 tokens at four characters each. The expected
// cost of 2000 shows that the length of an image plays no part.
const std::string kImage = R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                           std::string(40000, 'A') + R"("}})";
// {"content":[{"text":"abcd","type":"text"}],"tool_use_id":"t","type":"tool_result"} is 82 characters.
const std::string kToolResultWithImages = R"([{"type":"tool_result","tool_use_id":"t","content":[)" + kImage +
                                          R"(,{"type":"text","text":"abcd"},)" + kImage + "]}]";

// Text costs its JSON length in characters divided by four, rounded down. "hello" with quotes is 7
// characters and gives 1, and the empty string is 2 and gives 0. Eight two-byte letters with
// quotes are 10 characters and give 2, where 18 bytes would give 4. The two text blocks give 8 + 8
// = 16, while their whole array of 69 characters would give 17.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageEstimates,
    testing::Values(EstimateCase{"string_counts_its_quotes", R"("hello")", 1}, EstimateCase{"empty_string", R"("")", 0},
                    EstimateCase{"null", "null", 1},
                    EstimateCase{"multibyte_counts_characters",
                                 "\"\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\"", 2},
                    EstimateCase{"image_is_fixed_cost", "[" + kImage + "]", 2000},
                    // {"text":"abcdefgh","type":"text"} = 33 chars -> 8, twice; each block rounded on its own.
                    EstimateCase{"blocks_rounded_separately",
                                 R"([{"type":"text","text":"abcdefgh"},{"type":"text","text":"abcdefgh"}])", 16},
                    EstimateCase{"tool_result_images_counted_and_removed", kToolResultWithImages, 4000 + 82 / 4},
                    EstimateCase{
                        "tool_result_string_content_measured_whole",
                        R"([{"type":"tool_result","tool_use_id":"t","content":"abcd"}])",
                        std::string(R"({"content":"abcd","tool_use_id":"t","type":"tool_result"})").size() / 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FixedOverhead, SystemTextAndToolsJson) {
  AnthropicRequest r;
  r.system = json::Value("You are terse.");
  // The system string is measured without quotes: 14 characters give 3, where 16 with quotes would
  // give 4.
  EXPECT_EQ(prompt::estimate_request_fixed_overhead_tokens(r), 3u);

  // Only the text of system blocks counts, joined by a newline. The cache_control member adds
  // nothing.
  r.system = j(R"([{"type":"text","text":"abcd"},{"type":"text","text":"efg","cache_control":{"type":"ephemeral"}}])");
  r.tools = j(R"([{"name":"f"}])");                                       // 14 characters -> 3
  EXPECT_EQ(prompt::estimate_request_fixed_overhead_tokens(r), 2u + 3u);  // "abcd\nefg" is 8 characters

  auto parsed = parse_anthropic_request(R"({"model":"m","messages":[],"tools":null})");
  ASSERT_TRUE(parsed) << parsed.error();
  // A null "tools" is read as absent. Measured as the text null, its four characters would have
  // cost 1.
  EXPECT_EQ(prompt::estimate_request_fixed_overhead_tokens(*parsed), 0u);
}

TEST(NewImages, OnlyAfterTheLastAssistantMessage) {
  const std::string image = R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}])";
  const std::string text = R"("plain")";
  const std::string tool_image =
      R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"data":"AA"}}]}])";
  struct Case {
    std::vector<std::pair<const char*, std::string>> messages;
    bool expected;
  };
  // An image counts as new unless an assistant message follows it, and one nested in a tool_result
  // counts too. The role is compared exactly: "Assistant" with a capital does not end the earlier
  // part, so the image before it is still new.
  const std::vector<Case> cases = {
      {{{"user", image}, {"assistant", text}, {"user", text}}, false},
      {{{"user", text}, {"assistant", text}, {"user", image}}, true},
      {{{"user", image}}, true},
      {{{"user", text}, {"assistant", text}, {"user", tool_image}}, true},
      {{{"user", image}, {"Assistant", text}, {"user", text}}, true},
      {{}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AnthropicRequest r;
    for (const auto& [role, content] : cases[i].messages) r.messages.push_back({role, j(content)});
    EXPECT_EQ(prompt::request_has_new_images(r), cases[i].expected) << "case " << i;
  }
}

TEST(SkillTool, NameMatchesInAnyCase) {
  struct Case {
    const char* tools;
    bool expected;
  };
  // The whole name must match apart from case, so a longer name or one with a leading space is no
  // match. A name nested under "function" is not looked at, and a lone object is not taken for a
  // list of tools.
  for (const Case& c : {Case{R"([{"name":"Skill"}])", true}, Case{R"([{"name":"Read"},{"name":"SKILL"}])", true},
                        Case{R"([{"name":"skills"}])", false}, Case{R"([{"name":" skill"}])", false},
                        Case{R"([{"function":{"name":"skill"}}])", false}, Case{R"({"name":"skill"})", false}}) {
    EXPECT_EQ(prompt::request_has_skill_tool(j(c.tools)), c.expected) << c.tools;
  }
  EXPECT_FALSE(prompt::request_has_skill_tool(std::nullopt));
}

}  // namespace
}  // namespace zv
