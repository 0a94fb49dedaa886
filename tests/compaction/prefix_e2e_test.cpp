// The prompt prefix as the real llama-server receives it, through the in-process gateway over loopback HTTP: a
// recording relay stands between the gateway and the engine (the engine's wrapper script moves the engine to
// another port and lets the relay take the one the gateway chose), so the test sees every engine request's bytes
// and can keep one engine call outstanding.
#include <gtest/gtest.h>

#include "admission/admission_services.hpp"
#include "compaction_gateway_fixture.hpp"
#include "json/json.hpp"
#include "recording_proxy.hpp"
#include "support/wait_until.hpp"

namespace zv::compaction {
namespace {

using namespace std::chrono_literals;

const std::string kPrimingText = "Zorvane internal cache-priming request";

class PrefixE2E : public testing::RelayedEngineFixture<CompactionGatewayFixture> {
 protected:
  void SetUp() override {
    relay_the_engine();
    start_with_compaction();
  }

  testing::Headers client_headers(const std::string& user_agent) {
    auto headers = auth();
    headers.emplace_back("user-agent", user_agent);
    return headers;
  }

  void stop_model() {
    ASSERT_EQ(send("POST", "/api/llama/server/stop" + model_query(), auth()).status, 200u);
    relay_.stop_listening();
  }

  testing::Reply messages(const json::Value& list, const std::string& system, const std::string& user_agent) {
    json::Value body = {{"model", spec().claude_alias}, {"max_tokens", 4}, {"messages", list}, {"system", system}};
    return send("POST", "/v1/messages", client_headers(user_agent), json::dump(body));
  }

  // The chat bodies the engine received, in order.
  std::vector<json::Value> chat_bodies() {
    std::vector<json::Value> out;
    for (auto& request : relay_.requests()) {
      if (request.target == "/v1/chat/completions") out.push_back(json::parse(request.body).value());
    }
    return out;
  }
};

TEST_F(PrefixE2E, TurnTwoSendsTheTurnOneSystemBytesWhenTheFreshNoteWouldDiffer) {
  const std::string system = "You are a careful coding agent working in a C++ repository.";
  json::Value turn1 = json::Value::array({{{"role", "user"}, {"content", "Read src/main.cpp and explain it."}},
                                          {{"role", "assistant"}, {"content", "It starts the server."}},
                                          {{"role", "user"}, {"content", "What does the server do first?"}}});
  auto reply1 = messages(turn1, system, "claude-cli/2.1.0");
  ASSERT_EQ(reply1.status, 200u) << reply1.body;
  // The same conversation from another client: the note composed fresh now names that client.
  json::Value turn2 = turn1;
  turn2.push_back({{"role", "assistant"}, {"content", "It reads its settings."}});
  turn2.push_back({{"role", "user"}, {"content", "And then?"}});
  auto reply2 = messages(turn2, system, "opencode/0.9.0");
  ASSERT_EQ(reply2.status, 200u) << reply2.body;

  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const json::Value& first = bodies[0]["messages"][0];
  const json::Value& second = bodies[1]["messages"][0];
  ASSERT_EQ(first["role"], "system");
  ASSERT_EQ(second["role"], "system");
  EXPECT_EQ(json::dump(second["content"]), json::dump(first["content"]));
  const std::string sent = json::dump(second["content"]);
  EXPECT_NE(sent.find("You are running inside Claude Code (an agentic coding CLI)"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("OpenCode"), std::string::npos) << sent;
  const auto grounding = log_lines_with("grounding");
  ASSERT_FALSE(grounding.empty());
  EXPECT_EQ(grounding[0].status, "warn");
  EXPECT_NE(grounding[0].summary.find("kept the ORIGINAL anchored bytes"), std::string::npos);

  // Same slot, same leading bytes: the engine served the second turn's prefix from its cache.
  auto usage = json::parse(reply2.body).value()["usage"];
  ASSERT_TRUE(usage.contains("cache_read_input_tokens")) << reply2.body;
  EXPECT_GT(usage["cache_read_input_tokens"].get<std::uint64_t>(), 0u) << reply2.body;
}

TEST_F(PrefixE2E, PrimingAfterALoadYieldsToARealRequestThatStartsQueueing) {
  settings::GuardSettingsPatch patch;
  patch.local_prime_on_model_load = true;
  patch.local_prime_yields_to_real_requests = true;
  (void)ctx().state->set_guard_settings(patch);
  const std::string system = "You are a careful coding agent working in a C++ repository.";
  for (const char* question : {"hi", "hello"}) {
    auto reply = messages(json::Value::array({{{"role", "user"}, {"content", question}}}), system, "claude-cli/2.1.0");
    ASSERT_EQ(reply.status, 200u) << reply.body;
  }
  // The engine answers the priming request, but the relay keeps the answer from the gateway: the priming holds
  // the model's only permit until it gives way.
  relay_.withhold_replies_to(kPrimingText);
  stop_model();
  start_model();
  auto& admission = ctx().services.admission->admission;
  const auto priming_sent = [&] {
    for (auto& body : chat_bodies()) {
      if (json::dump(body).find(kPrimingText) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::wait_until([&] { return priming_sent() && admission.in_flight_count(spec().id) == 1; }, 60s))
      << "the load sent no priming request";

  auto real =
      messages(json::Value::array({{{"role", "user"}, {"content", "a real question"}}}), system, "claude-cli/2.1.0");
  ASSERT_EQ(real.status, 200u) << real.body;

  std::vector<log::LogEntry> primed;
  ASSERT_TRUE(testing::wait_until([&] { return !(primed = log_lines_with("cache_prime")).empty(); }, 60s));
  ASSERT_EQ(primed.size(), 1u);
  EXPECT_EQ(primed[0].status, "warn");
  EXPECT_NE(primed[0].summary.find("priming attempt skipped/failed: priming yielded the admission permit \u2014 a "
                                   "real request started queueing for " +
                                   spec().id + ". llama.cpp keeps the partial KV"),
            std::string::npos)
      << primed[0].summary;
  // One priming request, sent before the real one reached the engine.
  std::vector<std::string> order;
  for (auto& body : chat_bodies()) {
    const std::string text = json::dump(body);
    if (text.find(kPrimingText) != std::string::npos) order.push_back("priming");
    if (text.find("a real question") != std::string::npos) order.push_back("real");
  }
  const std::size_t before_reload = 2;  // the two turns that made the shape recur
  ASSERT_EQ(chat_bodies().size(), before_reload + 2);
  EXPECT_EQ(order, (std::vector<std::string>{"priming", "real"}));
}

}  // namespace
}  // namespace zv::compaction
