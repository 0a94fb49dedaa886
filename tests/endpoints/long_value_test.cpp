// Values far longer than any real one, sent to the gateway as shipped: a refusal names such a value by a short
// excerpt, and the Live Log that the dashboard polls stays small however many of them arrive.
#include "support/composed_gateway_fixture.hpp"

namespace zv::testing {
namespace {

class LongValues : public ComposedGatewayFixture {
 protected:
  Reply post(const std::string& path, const std::string& body) {
    return send("POST", path, {{"x-api-key", key()}, {"content-type", "application/json"}}, body);
  }
};

constexpr std::size_t kMiB = 1 << 20;

TEST_F(LongValues, RefusalsQuoteAnExcerptOfTheValue) {
  start_composed();
  const std::string big(kMiB, 'a');
  const std::string digits(kMiB, '7');
  const std::string head(64, 'a');
  // The excerpt as a JSON reader's refusal quotes a string, and as the model refusal quotes a name.
  const std::string described = "string \"" + head + "\u2026\" (1048576 characters)";
  const std::string named = "No model registered for '" + head + "\u2026' (1048576 characters)";
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string message_part;
  };
  const Case cases[] = {
      {"/v1/messages", R"({"model":"m","max_tokens":16,"messages":[{"role":"user","content":[")" + big + R"("]}]})",
       400, described + ", expected a content block"},
      {"/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":[")" + big + R"("]}]})", 400,
       described},
      {"/v1/responses", R"({"model":"m","input":[{"role":"user","content":[")" + big + R"("]}]})", 400, described},
      {"/v1/messages", R"({"model":"m","max_tokens":")" + big + R"(","messages":[]})", 400,
       "invalid type: " + described + ", expected u32"},
      {"/v1/chat/completions", R"({"model":"m","max_tokens":")" + big + R"(","messages":[]})", 400, described},
      {"/v1/responses", R"({"model":"m","max_output_tokens":")" + big + R"(","input":"hi"})", 400, described},
      {"/v1/messages", R"({"model":"m","max_tokens":)" + digits + R"(,"messages":[]})", 400, "Invalid JSON body"},
      {"/v1/chat/completions", R"({"model":"m","max_tokens":)" + digits + R"(,"messages":[]})", 400,
       "Invalid JSON body"},
      {"/v1/messages", R"({"model":")" + big + R"(","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})", 404,
       named},
      {"/v1/chat/completions", R"({"model":")" + big + R"(","messages":[{"role":"user","content":"hi"}]})", 404, named},
      {"/v1/responses", R"({"model":")" + big + R"(","input":"hi"})", 404, named},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 48));
    Reply r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_LT(r.body.size(), 1024u);
    auto body = json::parse(r.body);
    ASSERT_TRUE(body.ok()) << r.body.substr(0, 1024);
    const std::string message = (*body)["error"]["message"].get<std::string>();
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message.substr(0, 1024);
  }
  // The refused model names reached the Live Log as the same excerpt.
  std::size_t named_lines = 0;
  for (const auto& e : ctx().log->list()) {
    EXPECT_LT(e.summary.size() + e.detail.value_or("").size() + e.real_model.size(), 1024u) << e.summary.substr(0, 80);
    if (e.summary.find(named) != std::string::npos) ++named_lines;
  }
  EXPECT_EQ(named_lines, 3u);
}

// A path segment is an outside value too: the disk reclaim route names an unknown category by the excerpt.
TEST_F(LongValues, AnUnknownDiskCategoryIsQuotedByAnExcerpt) {
  start_composed();
  const std::string category(60000, 'c');
  Reply r = send("POST", "/api/disk-usage/reclaim/" + category, {{"x-api-key", key()}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_LT(r.body.size(), 1024u);
  auto body = json::parse(r.body);
  ASSERT_TRUE(body.ok()) << r.body.substr(0, 1024);
  EXPECT_EQ((*body)["error"],
            "\"" + std::string(64, 'c') + "\u2026\" (60000 characters) is not a reclaimable disk category.");
}

// The dashboard reads the whole Live Log every few seconds: a client sending one absurd model name after another
// must not make that read, or the memory behind it, grow with the names.
TEST_F(LongValues, LiveLogStaysSmallAfterManyRefusals) {
  start_composed();
  const std::string body =
      R"({"model":")" + std::string(64 * 1024, 'm') + R"(","messages":[{"role":"user","content":"hi"}]})";
  for (int i = 0; i < 200; ++i) ASSERT_EQ(post("/v1/chat/completions", body).status, 404u);
  Reply logs = send("GET", "/api/logs", {{"x-api-key", key()}});
  ASSERT_EQ(logs.status, 200u);
  EXPECT_EQ(json::parse(logs.body).value()["entries"].size(), 200u);
  EXPECT_LT(logs.body.size(), 200u * 1024u);
}

}  // namespace
}  // namespace zv::testing
