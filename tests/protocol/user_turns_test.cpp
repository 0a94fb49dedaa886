#include "protocol/user_turns.hpp"

#include <gtest/gtest.h>

#include "protocol/anthropic_request.hpp"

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

// The body reader records the user messages in the look at their blocks that checks them; the check takes that
// record for what a reading of the request finds, on the reader's fast road and on its slow one (a member given
// twice, which only the slow one reads).
TEST(UserTurnCheck, TheBodyReaderRecordsTheUserMessagesAsTheCheckReadsThem) {
  const std::string messages =
      R"("messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"document","source":{}},)"
      R"({"type":"image","source":{"type":"url","url":"u"}},{"type":"image","source":{"type":"file","file_id":"f"}},)"
      R"({"type":"image","source":{"type":"base64","media_type":"text/plain","data":"A"}},{"type":"mystery"}]},)"
      R"({"role":"assistant","content":[{"type":"search_result"}]},{"role":"user","content":"b"},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"},{"type":"input_audio"}]}])";
  for (const std::string& body :
       {R"({"model":"m",)" + messages + "}", R"({"model":"m","x":1,"x":2,)" + messages + "}"}) {
    auto read = parse_anthropic_body(body);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->user_turns, anthropic_user_turns(read->request)) << body;
    ASSERT_EQ(read->user_turns.turns.size(), 3u);
    EXPECT_EQ(read->user_turns.turns[0].left_out.size(), 5u);
    EXPECT_EQ(read->user_turns.turns[0].left_out[2].kind, LeftOutKind::image_by_file);
    const LeftOut audio{LeftOutKind::user_content, "input_audio", "/messages/3/content/1"};
    EXPECT_EQ(read->user_turns.turns[2].left_out, std::vector<LeftOut>{audio});
  }
}

}  // namespace
}  // namespace zv::protocol
