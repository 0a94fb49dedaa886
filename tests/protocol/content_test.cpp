/*
 * Checks the helpers that read and reshape message content by feeding them small JSON literals and
 * comparing the results. Some tests mix usable entries with malformed ones, so skipping a bad
 * entry without losing its neighbours is part of what is checked. The tests share no state and can
 * run in any order.
 */
#include "protocol/content.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/json_text.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

using json::Value;

using testing::J;

TEST(ContentHelpers, SystemText) {
  // Text blocks are joined with a newline, and a block without a type still counts if its text is
  // a string. Input that leaves no text gives no value rather than an empty string.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("S")", "S"},
      {R"([{"type":"text","text":"A"},{"type":"text","text":"B"}])", "A\nB"},
      {R"([{"text":"A"},{"type":"text","text":5},{"type":"image"}])", "A"},
      {R"("")", std::nullopt},
      {R"([])", std::nullopt},
      {R"(5)", std::nullopt},
  };
  for (const auto& [system, expected] : cases) EXPECT_EQ(system_text(J(system)), expected) << system;
  EXPECT_EQ(system_text(std::nullopt), std::nullopt);
}

TEST(ContentHelpers, ExtractContent) {
  auto e = extract_content(J(R"([{"type":"text","text":"a"},{"type":"image","source":{"data":"D1"}},
      {"type":"tool_result","content":[{"type":"text","text":"hidden"},{"type":"image","source":{"data":"D2"}}]},
      {"type":"text","text":"b"}])"));
  EXPECT_EQ(e.text, "a\nb");
  // Images inside a tool result are collected too, in document order, although the text beside
  // them is left out.
  EXPECT_EQ(e.images, (std::vector<std::string>{"D1", "D2"}));
  EXPECT_EQ(extract_content(J("null")).text, "");
  EXPECT_EQ(extract_content(J(R"("s")")).text, "s");
  EXPECT_EQ(extract_content(J(R"({"b":1,"a":true})")).text, R"({"a":true,"b":1})");
}

TEST(ContentHelpers, ContentValueToText) {
  const std::pair<const char*, const char*> cases[] = {{R"("x")", "x"}, {"42", "42"}, {"1.5", "1.5"},
                                                       {"null", ""},    {"[1]", ""},  {"true", ""}};
  for (const auto& [value, text] : cases) {
    Value v = J(value);
    EXPECT_EQ(content_value_to_text(&v), text) << value;
  }
  EXPECT_EQ(content_value_to_text(nullptr), "");
}

TEST(ContentHelpers, StripImages) {
  AnthropicRequest r;
  r.messages = {{"user", J(R"([{"type":"image"},{"type":"text","text":"t"},
                              {"type":"tool_result","content":[{"type":"image"},{"type":"text","text":"r"}]}])")},
                {"user", J(R"([{"type":"image"}])")},
                {"user", J(R"("plain")")}};
  strip_images(r);
  EXPECT_EQ(r.messages[0].content,
            J(R"([{"type":"text","text":"t"},{"type":"tool_result","content":[{"type":"text","text":"r"}]}])"));
  // A message that held nothing but images stays in the list with an empty array, so message
  // indexes don't shift.
  EXPECT_EQ(r.messages[1].content, J("[]"));
  EXPECT_EQ(r.messages[2].content, "plain");
}

TEST(ContentHelpers, DeclaredToolNames) {
  AnthropicRequest r;
  EXPECT_TRUE(declared_tool_names(r).empty());
  r.tools = J(R"([{"name":"Read"},{"description":"no name"},{"name":5},{"name":""},"x"])");
  // Entries without a string name are skipped, as is the bare string, but an empty name is kept.
  EXPECT_EQ(declared_tool_names(r), (std::vector<std::string>{"Read", ""}));
  r.tools = J(R"({"name":"Read"})");
  EXPECT_TRUE(declared_tool_names(r).empty());
}

TEST(ContentHelpers, NewIdsAreVersion4) {
  std::string id = new_prefixed_id("msg_");
  EXPECT_TRUE(
      std::regex_match(id, std::regex("msg_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_NE(id, new_prefixed_id("msg_"));
}

}  // namespace
}  // namespace zv
