// How a client's stream ends when the real llama-server goes away under it or the client leaves: the tiny model
// here writes until its reply budget runs out, so the stream is still running when the test acts. And what the
// client's connection carries after a stream the engine cut.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "compaction/recording_proxy.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "finalize/engine_reply_finalizer.hpp"
#include "json/json.hpp"
#include "stream/stream_log_guard.hpp"
#include "support/http_client.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/streaming_client.hpp"
#include "support/wait_until.hpp"

namespace zv::engine::llama {
namespace {

using namespace std::chrono_literals;

class LlamaStreamEndE2E : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override {
    context::GatewayConfig config;
    // No keep-alive writes during a test: a client that left is noticed by watching its connection alone.
    config.services.finalizer =
        std::make_shared<finalize::EngineReplyFinalizer>(finalize::FinalizerTimings{.keepalive_every = 24h});
    set_up_engine_gateway({.ends_replies_at_once = false}, std::move(config));
  }

  // A reply budget the tiny model needs far longer than any wait of these tests to spend, in each protocol.
  struct Route {
    std::string path;
    std::string body;
  };
  std::vector<Route> routes(bool stream) const {
    const auto messages = json::Value::array({{{"role", "user"}, {"content", "Tell me a story."}}});
    return {
        {"/v1/messages",
         json::dump(json::Value{
             {"model", spec().claude_alias}, {"max_tokens", 12000}, {"stream", stream}, {"messages", messages}})},
        {"/v1/chat/completions",
         json::dump(
             json::Value{{"model", spec().id}, {"max_tokens", 12000}, {"stream", stream}, {"messages", messages}})},
        {"/v1/responses",
         json::dump(json::Value{
             {"model", spec().id}, {"max_output_tokens", 12000}, {"stream", stream}, {"input", "Tell me a story."}})}};
  }

  std::size_t lines_containing(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log_lines_with("inference")) n += line.summary.find(text) != std::string::npos;
    return n;
  }

  std::string body(bool anthropic) const {
    json::Value request = {{"model", anthropic ? spec().claude_alias : spec().id},
                           {"max_tokens", 12000},
                           {"stream", true},
                           {"messages", json::Value::array({{{"role", "user"}, {"content", "Tell me a story."}}})}};
    return json::dump(request);
  }

  // The one Live Log line of the request, once finalization has written it (bounded, real time).
  std::optional<log::LogEntry> inference_line() {
    std::vector<log::LogEntry> lines;
    if (!testing::wait_until([&] { return !(lines = log_lines_with("inference")).empty(); }, 10s)) return std::nullopt;
    return lines.front();
  }

  // Whether the engine is generating for any slot, as its own slot report says.
  bool engine_busy(const LlamaInstance& instance) {
    auto reply =
        testing::send_request(instance.port(), "GET", "/slots", {{"authorization", "Bearer " + instance.api_key()}});
    auto slots = json::parse(reply.body);
    EXPECT_TRUE(slots && slots.value().is_array()) << reply.status << " " << reply.body;
    if (!slots || !slots.value().is_array()) return false;
    for (const auto& slot : slots.value()) {
      if (slot["is_processing"] == true) return true;
    }
    return false;
  }
};

TEST_F(LlamaStreamEndE2E, AnEngineKilledMidStreamEndsTheStreamWithTheInterruptedError) {
  auto instance = manager_->find_instance(spec().id);
  ASSERT_NE(instance, nullptr);
  const pid_t pid = instance->child_slot()->pid();
  ASSERT_GT(pid, 0);

  testing::StreamingClient client(port_);
  client.post("/v1/messages", key(), body(true));
  ASSERT_TRUE(client.read_until("\"text_delta\"", 2)) << client.received;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(client.read_to_end()) << client.received;

  const auto events = sse_events(client.received);
  ASSERT_GE(events.size(), 5u) << client.received;
  EXPECT_EQ(events.front()["type"], "message_start");
  EXPECT_EQ(events[events.size() - 2]["type"], "content_block_stop") << client.received;
  const auto& last = events.back();
  ASSERT_EQ(last["type"], "error") << client.received;
  const std::string message = last["error"]["message"].get<std::string>();
  EXPECT_EQ(message.rfind("Zorvane: stream read failed mid-response: the connection to the local model server was "
                          "interrupted mid-response \u2014 it may have crashed or been killed under real memory/CPU "
                          "pressure (",
                          0),
            0u)
      << message;
  EXPECT_EQ(client.received.find("message_stop"), std::string::npos);

  const auto line = inference_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->status, "error") << line->summary;
}

TEST_F(LlamaStreamEndE2E, AClientThatLeavesMidStreamEndsTheEnginesWorkAndLeavesTheEarlyEndLine) {
  auto instance = manager_->find_instance(spec().id);
  ASSERT_NE(instance, nullptr);
  {
    testing::StreamingClient client(port_);
    client.post("/v1/chat/completions", key(), body(false));
    ASSERT_TRUE(client.read_until("data: ", 3)) << client.received;
    EXPECT_TRUE(engine_busy(*instance));
    client.hang_up();
  }

  const auto line = inference_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->status, "error");
  EXPECT_NE(line->summary.find("stream ended early (client disconnected or connection dropped before completion) "
                               "(partial stream returned)"),
            std::string::npos)
      << line->summary;
  // The gateway closed its request to the engine, which stops generating long before the budget could be spent.
  EXPECT_TRUE(testing::wait_until([&] { return !engine_busy(*instance); }, 20s)) << "the engine kept generating";
}

// The engine is held still (stopped) once the reply has begun, so nothing is written to the client: only the
// watch on the client's connection can tell that it left.
TEST_F(LlamaStreamEndE2E, AClientThatLeavesWhileTheEngineIsQuietIsNoticedAtOnce) {
  auto instance = manager_->find_instance(spec().id);
  ASSERT_NE(instance, nullptr);
  const pid_t pid = instance->child_slot()->pid();
  std::size_t ended = 0;
  for (const auto& route : routes(true)) {
    SCOPED_TRACE(route.path);
    testing::StreamingClient client(port_);
    client.post(route.path, key(), route.body);
    ASSERT_TRUE(client.read_until("data: ", 3)) << client.received;
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    client.close();
    EXPECT_TRUE(testing::wait_until([&] { return lines_containing(std::string(stream::kStreamEndedEarly)) > ended; }));
    ended = lines_containing(std::string(stream::kStreamEndedEarly));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
  }
}

TEST_F(LlamaStreamEndE2E, AClientThatLeavesANonStreamedRequestGetsTheDisconnectLineNotAFault) {
  auto instance = manager_->find_instance(spec().id);
  ASSERT_NE(instance, nullptr);
  const pid_t pid = instance->child_slot()->pid();
  const auto route = routes(false)[0];
  testing::StreamingClient client(port_);
  client.post(route.path, key(), route.body);
  ASSERT_TRUE(testing::wait_until([&] { return engine_busy(*instance); }));
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  client.close();
  const auto disconnected = "client disconnected before RIZE Viraro could finish responding (non-streaming)";
  EXPECT_TRUE(testing::wait_until([&] { return lines_containing(disconnected) == 1; }));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  for (const auto& line : log_lines_with("inference")) EXPECT_NE(line.status, "error") << line.summary;
}

// The gateway composed as the shipped program composes it, with a short limit on a client that takes nothing of
// its reply: the tiny model writes until its reply budget runs out, faster than these clients read, and each
// client's small receive buffer holds the gateway's writes back soon.
class ComposedSlowReaderE2E : public testing::LlamaGatewayFixture {
 protected:
  static constexpr auto kStallLimit = std::chrono::milliseconds(1500);

  void SetUp() override {
    context::GatewayConfig config;
    config.client_write_stall_limit = kStallLimit;
    set_up_engine_gateway({.ends_replies_at_once = false, .composed = true}, std::move(config));
  }

  std::string body(std::uint32_t max_tokens) const {
    return json::dump(
        json::Value{{"model", spec().claude_alias},
                    {"max_tokens", max_tokens},
                    {"stream", true},
                    {"messages", json::Value::array({{{"role", "user"}, {"content", "Tell a story."}}})}});
  }

  std::optional<log::LogEntry> inference_line() {
    std::vector<log::LogEntry> lines;
    if (!testing::wait_until([&] { return !(lines = log_lines_with("inference")).empty(); }, 20s)) return std::nullopt;
    return lines.front();
  }

  static constexpr int kSmallReceiveBuffer = 4096;
};

// A client that reads a little all the time, for longer than the limit many times over, gets its whole reply.
TEST_F(ComposedSlowReaderE2E, AClientThatKeepsReadingGetsItsWholeStream) {
  testing::StreamingClient client(port_, kSmallReceiveBuffer);
  client.post("/v1/messages", key(), body(3000));
  const auto began = std::chrono::steady_clock::now();
  while (client.received.find("event: message_stop") == std::string::npos && client.read_at_most(2048)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_NE(client.received.find("event: message_stop"), std::string::npos) << client.received.substr(0, 2000);
  EXPECT_GT(std::chrono::steady_clock::now() - began, 2 * kStallLimit) << "the client did not read slowly";
  const auto line = inference_line();
  ASSERT_TRUE(line);
  // The reply ran to its budget: a whole reply, cut where the client's own limit said.
  EXPECT_NE(line->summary.find("response cut at the output-token limit"), std::string::npos) << line->summary;
  EXPECT_EQ(line->summary.find("stream ended early"), std::string::npos) << line->summary;
}

// A client that stops reading is given up once the limit has passed, and the Live Log says so, not that it left.
TEST_F(ComposedSlowReaderE2E, AClientThatStopsReadingIsCutWithItsTrueReason) {
  testing::StreamingClient client(port_, kSmallReceiveBuffer);
  client.post("/v1/messages", key(), body(12000));
  ASSERT_TRUE(client.read_until("\"text_delta\"", 2)) << client.received;
  const auto line = inference_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->status, "error");
  EXPECT_NE(line->summary.find("stream ended early (the client stopped reading for 1.5s \u2014 the gateway closed its "
                               "connection before completion) (partial stream returned)"),
            std::string::npos)
      << line->summary;
  EXPECT_EQ(line->summary.find("client disconnected"), std::string::npos) << line->summary;
}

// The gateway composed as the shipped program composes it, with the real engine behind a relay that answers the
// requests asking for it with a stream it cuts after its first words, as an engine that crashed would.
class ComposedCutStreamE2E : public testing::RelayedEngineFixture<testing::LlamaGatewayFixture> {
 protected:
  static constexpr const char* kCutAsk = "Cut this reply short.";

  void SetUp() override {
    relay_the_engine();
    const std::string words = R"(data: {"choices":[{"delta":{"role":"assistant","content":"Once"},"index":0}]})"
                              "\n\n"
                              R"(data: {"choices":[{"delta":{"content":" upon"},"index":0}]})"
                              "\n\n";
    relay_.answer_with({kCutAsk}, words, {}, testing::RecordingProxy::Ending::cut);
    set_up_engine_gateway({.composed = true});
  }

  struct Route {
    std::string path;
    std::string last_event;  // the event that ends a whole reply
  };
  static std::string body(const Route& route, const std::string& says) {
    const auto messages = json::Value::array({{{"role", "user"}, {"content", says}}});
    if (route.path == "/v1/responses") {
      return json::dump(
          json::Value{{"model", spec().id}, {"max_output_tokens", 16}, {"stream", true}, {"input", says}});
    }
    const std::string model = route.path == "/v1/messages" ? spec().claude_alias : spec().id;
    return json::dump(json::Value{{"model", model}, {"max_tokens", 16}, {"stream", true}, {"messages", messages}});
  }
};

TEST_F(ComposedCutStreamE2E, TheConnectionOfAStreamTheEngineCutCarriesTheClientsNextRequest) {
  const ComposedCutStreamE2E::Route routes[] = {{"/v1/messages", "event: message_stop"},
                                                {"/v1/chat/completions", "data: [DONE]"},
                                                {"/v1/responses", R"("type":"response.completed")"}};
  testing::KeptConnection client(port_);
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    const auto cut = client.post(route.path, key(), body(route, kCutAsk));
    ASSERT_EQ(cut.status, 200u) << cut.body;
    EXPECT_NE(cut.body.find("Once"), std::string::npos) << cut.body;
    EXPECT_NE(cut.body.find("interrupted mid-response"), std::string::npos) << cut.body;
    EXPECT_EQ(cut.body.find(route.last_event), std::string::npos) << cut.body;
    EXPECT_NE(cut.header("connection"), "close");

    const auto next = client.post(route.path, key(), body(route, "hi"));
    ASSERT_EQ(next.status, 200u) << next.body;
    EXPECT_NE(next.body.find(route.last_event), std::string::npos) << next.body;
  }
}

}  // namespace
}  // namespace zv::engine::llama
