#include "protocol/user_turns.hpp"

#include <gtest/gtest.h>

namespace zv::protocol {
namespace {

TurnCheck check(std::string_view body) {
  auto request = parse_anthropic_request(body);
  EXPECT_TRUE(request.ok()) << request.error();
  if (!request) return {};
  return check_user_turns(*request, anthropic_user_turns(*request));
}

// A warning stays one short line however much was left out: it names the first three parts and counts the rest.
TEST(UserTurnCheck, AWarningNamesTheFirstThreePartsAndCountsTheRest) {
  std::string images;
  for (int i = 0; i < 5; ++i)
    images += R"(,{"type":"image","source":{"type":"url","url":"https://example.com/a.png"}})";
  const TurnCheck result =
      check(R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"})" + images + "]}]}");
  EXPECT_EQ(result.refusal, std::nullopt);
  EXPECT_EQ(result.warning,
            "Left out what a local model can't take: an image given by URL at `messages[0].content[1]`; an image "
            "given by URL at `messages[0].content[2]`; an image given by URL at `messages[0].content[3]`; and 2 more. "
            "Only inline images (base64 data) reach a local model.");
}

// The kind of a part is the client's text: a refusal quotes an excerpt of it.
TEST(UserTurnCheck, ARefusalQuotesAnExcerptOfAPartsKind) {
  const std::string kind(100000, 'x');
  const TurnCheck result =
      check(R"({"model":"m","messages":[{"role":"user","content":[{"type":")" + kind + R"("}]}]})");
  ASSERT_TRUE(result.refusal.has_value());
  EXPECT_EQ(*result.refusal,
            "The user message `messages[0]` would reach the model as nothing: `messages[0].content[0]` "
            "is a `" +
                std::string(64, 'x') + "…` (100000 characters) part, which can't be sent to a local model.");
}

}  // namespace
}  // namespace zv::protocol
