// The async frame over real loopback sockets: a stand-in engine replays scripted SSE, the converter's events
// go to a real client socket, and the time limits, the kill switch and a vanishing client end the stream.

#include "stream/stream_driver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "stream/stream_test_util.hpp"
#include "support/stand_in_engine.hpp"

using namespace zv::stream;

namespace zv::stream::testing {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using zv::testing::StandInEngine;

// The server end of a loopback connection, as the client's event sink.
class SocketSink final : public EventSink {
 public:
  explicit SocketSink(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<bool> write(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  void watch_disconnect(std::function<void()> on_gone) override {
    on_gone_ = std::move(on_gone);
    if (!on_gone_ || watching_) return;
    watching_ = true;
    read_for_close();
  }

  bool disconnected() const override { return gone_; }

  void end_of_response() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }

 private:
  void read_for_close() {
    socket_.async_read_some(asio::buffer(byte_), [this](boost::system::error_code ec, std::size_t) {
      if (!ec) return read_for_close();
      gone_ = true;
      if (on_gone_) on_gone_();
    });
  }

  tcp::socket socket_;
  char byte_[64];
  std::function<void()> on_gone_;
  bool watching_ = false;
  std::atomic<bool> gone_{false};
};

class ReadingWitness : public guard::reliability::PrefillWitness {
 public:
  explicit ReadingWitness(std::uint64_t cap) : cap_(cap) {}
  // Each look reports one more processed token, up to the cap.
  std::optional<guard::reliability::PrefillReading> latest() const override {
    std::uint64_t n = std::min<std::uint64_t>(++calls_, cap_);
    return guard::reliability::PrefillReading{n, 1000};
  }

 private:
  std::uint64_t cap_;
  mutable std::atomic<std::uint64_t> calls_{0};
};

struct Options {
  StreamTimeLimits limits{10s, 10s, 10s};
  std::chrono::milliseconds start_offset{0};
  std::chrono::milliseconds keepalive{15000};
  std::vector<std::string> tools;
  std::shared_ptr<const guard::reliability::PrefillWitness> witness;
  std::string kill_when_seen;      // send on the kill switch once the client has received this text
  bool drop_kill_switch = false;   // drop the sending side right away
  bool kill_before_start = false;  // send on the kill switch before the stream runs
  std::string close_when_seen;     // the client goes away once it has received this text
  int threads = 1;                 // threads running the io_context; the connection then lives on a strand
};

struct Outcome {
  std::optional<StreamOutcome> outcome;
  std::string received;
  std::shared_ptr<FinishRecord> record = std::make_shared<FinishRecord>();
  std::string open_error;
};

Outcome run_stream(protocol::ClientProtocol protocol, StandInEngine& engine, const Options& options) {
  Outcome result;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto connection = asio::make_strand(io);
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  SocketSink sink(acceptor.accept(connection));
  auto [kill_sender, kill_receiver] = make_kill_switch();
  std::optional<KillSwitchSender> sender(std::move(kill_sender));
  if (options.kill_before_start) sender->send(true);
  if (options.drop_kill_switch) sender.reset();

  asio::co_spawn(
      connection,
      [&]() -> asio::awaitable<void> {
        auto body =
            co_await open_engine_stream("127.0.0.1", engine.port(), "/v1/chat/completions", R"({"stream":true})");
        if (!body) {
          result.open_error = body.error();
          sink.end_of_response();
          co_return;
        }
        ConverterInputs inputs = test_inputs(options.tools, 7, result.record);
        inputs.start = MonoClock::now() - options.start_offset;
        FrameInputs frame;
        frame.engine = *body;
        frame.limits = options.limits;
        frame.kill_switch = std::move(kill_receiver);
        frame.prefill_witness = options.witness;
        frame.keepalive_every = options.keepalive;
        StreamJob job(protocol, std::move(inputs), std::move(frame));
        result.outcome = co_await job.run(sink);
        sink.end_of_response();
      },
      asio::detached);
  std::vector<std::thread> loops;
  for (int i = 0; i < options.threads; ++i) loops.emplace_back([&] { io.run(); });

  char buffer[4096];
  boost::system::error_code ec;
  while (!ec) {
    std::size_t n = client.read_some(asio::buffer(buffer), ec);
    result.received.append(buffer, n);
    if (!options.kill_when_seen.empty() && sender &&
        result.received.find(options.kill_when_seen) != std::string::npos) {
      sender->send(false);
      sender.reset();
    }
    if (!options.close_when_seen.empty() && result.received.find(options.close_when_seen) != std::string::npos) {
      break;
    }
  }
  client.close();
  for (auto& loop : loops) loop.join();
  return result;
}

std::vector<std::string> events_of(protocol::ClientProtocol protocol, const std::string& received) {
  std::vector<std::string> events;
  std::size_t at = 0;
  while (at < received.size()) {
    auto end = received.find("\n\n", at);
    if (end == std::string::npos) break;
    std::string event = received.substr(at, end + 2 - at);
    at = end + 2;
    if (event.starts_with(":") || event.starts_with("event: ping")) continue;  // keep-alives
    events.push_back(normalise_ids(event));
  }
  return summarise(protocol, events);
}

const std::string kNoUsage = R"({"input_tokens":7,"output_tokens":0})";

TEST(StreamDriver, SplitUtf8NoiseLinesAndStderrPassThroughCleanly) {
  StandInEngine engine;
  engine.push_script_file("stream/noisy_reply.sse");
  auto out = run_stream(protocol::ClientProtocol::Anthropic, engine, {});
  ASSERT_EQ(out.outcome, StreamOutcome::Finished) << out.open_error;
  EXPECT_EQ(events_of(protocol::ClientProtocol::Anthropic, out.received),
            (std::vector<std::string>{"start", "block 0 thinking", "delta 0 thinking plan", "stop 0", "block 1 text",
                                      "delta 1 text Caf\xC3\xA9 \xE2\x82\xAC", "delta 1 text !", "stop 1",
                                      R"(end end_turn {"input_tokens":11,"output_tokens":3})", "message_stop"}));
  EXPECT_EQ(engine.stderr_lines(),
            (std::vector<std::string>{"prompt processing progress, n_past = 11, progress = 1.0"}));
  EXPECT_EQ(out.record->status, "ok");
  auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body, R"({"stream":true})");
}

TEST(StreamDriver, DoneOnlyAndBytesAfterTheDoneMarker) {
  StandInEngine engine;
  engine.push_script("data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n");
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, {});
  EXPECT_EQ(events_of(protocol::ClientProtocol::OpenAiChat, out.received),
            (std::vector<std::string>{"role", "finish stop", "[DONE]"}));
}

TEST(StreamDriver, BodyEndingWithoutDoneIsANormalEnd) {
  StandInEngine engine;
  engine.push_script("@@close-delimited\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"choices\"");
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, {});
  EXPECT_EQ(events_of(protocol::ClientProtocol::OpenAiChat, out.received),
            (std::vector<std::string>{"role", "content a", "finish stop", "[DONE]"}));
  EXPECT_EQ(out.record->status, "ok");
}

TEST(StreamDriver, EngineFaultsBecomeReadErrors) {
  const std::string interrupted =
      "error Zorvane: stream read failed mid-response: the connection to the local model server was interrupted "
      "mid-response — it may have crashed or been killed under real memory/CPU pressure (";
  for (const std::string fault : {"@@cut", "@@reset"}) {
    StandInEngine engine;
    engine.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n" + fault + "\n");
    auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, {});
    auto events = events_of(protocol::ClientProtocol::OpenAiChat, out.received);
    ASSERT_EQ(events.size(), 3u) << fault << "\n" << out.received;
    EXPECT_EQ(events[1], "content par");
    EXPECT_EQ(events[2].rfind(interrupted, 0), 0u) << fault << ": " << events[2];
    EXPECT_EQ(out.record->status, "error");
  }
}

TEST(StreamDriver, EngineErrorEventFailsTheStream) {
  StandInEngine engine;
  engine.push_script(
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\nevent: error\n"
      "data: {\"error\":{\"code\":500,\"message\":\"Failed to parse input\",\"type\":\"server_error\"}}\n\n");
  auto out = run_stream(protocol::ClientProtocol::Anthropic, engine, {});
  EXPECT_EQ(events_of(protocol::ClientProtocol::Anthropic, out.received),
            (std::vector<std::string>{
                "start", "block 0 text", "delta 0 text a", "stop 0",
                "error Zorvane: the local model server reported an error mid-response: Failed to parse input"}));
  EXPECT_EQ(out.record->status, "error");
}

TEST(StreamDriver, IdleGapEndsAStalledEngine) {
  StandInEngine engine;
  engine.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n@@stall\n");
  Options options;
  options.limits = {10s, 1s, 10s};
  auto out = run_stream(protocol::ClientProtocol::Anthropic, engine, options);
  EXPECT_EQ(events_of(protocol::ClientProtocol::Anthropic, out.received),
            (std::vector<std::string>{"start", "block 0 text", "delta 0 text a", "stop 0",
                                      "error Zorvane: stream stalled — no new data for 1s"}));
  EXPECT_TRUE(engine.wait_for_connection_end(1, 5000)) << "the engine connection is closed";
}

TEST(StreamDriver, IdleGapTextNamesPrefillThatStoppedAdvancing) {
  StandInEngine engine;
  engine.push_script("@@stall\n");
  Options options;
  options.limits = {100s, 1s, 10s};
  options.witness = std::make_shared<ReadingWitness>(3);
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  EXPECT_EQ(events_of(protocol::ClientProtocol::OpenAiChat, out.received),
            (std::vector<std::string>{
                "role",
                "error Zorvane: stream stalled — no new data for 1s and the engine reported no further prefill "
                "progress"}));
}

TEST(StreamDriver, FirstTokenDeadlineAlreadyPastWinsOverWaitingBytes) {
  StandInEngine engine;
  engine.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n");
  Options options;
  options.limits = {5s, 10s, 10s};
  options.start_offset = 20s;
  auto out = run_stream(protocol::ClientProtocol::OpenAiResponses, engine, options);
  auto events = events_of(protocol::ClientProtocol::OpenAiResponses, out.received);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            R"(incomplete incomplete [message] {"input_tokens":7,"output_tokens":0,"total_tokens":7} reason=)"
            "stream exceeded its 5s overall time budget before its first token, with no prefill progress reported by "
            "the engine — a genuinely wedged prefill (bytes may have flowed, the engine's own log showed no advance)");
}

TEST(StreamDriver, FirstTokenDeadlineCountsProgressChunksAsNoToken) {
  StandInEngine engine;
  std::string script;
  for (int i = 0; i < 30; ++i) script += "data: {\"prompt_progress\":{\"processed\":1,\"total\":9}}\n\n@@pause 100\n";
  engine.push_script(script);
  Options options;
  options.limits = {1s, 10s, 10s};
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  auto events = events_of(protocol::ClientProtocol::OpenAiChat, out.received);
  ASSERT_EQ(events.size(), 2u) << out.received;
  EXPECT_EQ(events[1].rfind("error Zorvane: stream exceeded its 1s overall time budget", 0), 0u);
}

TEST(StreamDriver, AdvancingPrefillExtendsTheFirstTokenDeadline) {
  StandInEngine engine;
  engine.push_script("@@pause 2500\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n");
  Options options;
  options.limits = {1s, 10s, 10s};
  options.witness = std::make_shared<ReadingWitness>(1000);
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  EXPECT_EQ(events_of(protocol::ClientProtocol::OpenAiChat, out.received),
            (std::vector<std::string>{"role", "content late", "finish stop", "[DONE]"}));
}

TEST(StreamDriver, ContentStallAfterTheFirstToken) {
  StandInEngine engine;
  std::string script = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  for (int i = 0; i < 40; ++i) script += ": still here\n\n@@pause 100\n";
  engine.push_script(script);
  Options options;
  options.limits = {10s, 10s, 1s};
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  EXPECT_EQ(events_of(protocol::ClientProtocol::OpenAiChat, out.received),
            (std::vector<std::string>{"role", "content a",
                                      "error Zorvane: stream stalled — the connection stayed open but no generated "
                                      "content arrived for 1s after the last token"}));
}

TEST(StreamDriver, KillSwitchEndsTheStreamAsAborted) {
  StandInEngine engine;
  engine.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n@@stall\n");
  Options options;
  options.kill_when_seen = "text_delta";
  auto out = run_stream(protocol::ClientProtocol::Anthropic, engine, options);
  EXPECT_EQ(events_of(protocol::ClientProtocol::Anthropic, out.received),
            (std::vector<std::string>{"start", "block 0 text", "delta 0 text a", "stop 0", "end max_tokens " + kNoUsage,
                                      "message_stop"}));
  EXPECT_EQ(out.record->status, "aborted");
}

TEST(StreamDriver, KillSwitchWinsOverEngineBytesAlreadyWaiting) {
  StandInEngine engine;
  engine.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n");
  Options options;
  options.kill_before_start = true;
  auto out = run_stream(protocol::ClientProtocol::Anthropic, engine, options);
  EXPECT_EQ(
      events_of(protocol::ClientProtocol::Anthropic, out.received),
      (std::vector<std::string>{"start", "block 0 text", "stop 0", "end max_tokens " + kNoUsage, "message_stop"}));
  EXPECT_EQ(out.record->status, "aborted");
}

TEST(StreamDriver, HeldBackTextKeepsTheFirstTokenDeadlineArmed) {
  StandInEngine engine;
  std::string script = "data: {\"choices\":[{\"delta\":{\"content\":\"{\"}}]}\n\n";
  for (int i = 0; i < 30; ++i) script += "data: {\"choices\":[{\"delta\":{\"content\":\" \"}}]}\n\n@@pause 100\n";
  engine.push_script(script);
  Options options;
  options.limits = {1s, 10s, 10s};
  options.tools = {"run"};
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  auto events = events_of(protocol::ClientProtocol::OpenAiChat, out.received);
  ASSERT_EQ(events.size(), 3u) << out.received;
  EXPECT_EQ(events[1].rfind("content {", 0), 0u) << "the held text is not lost";
  EXPECT_EQ(events[2].rfind("error Zorvane: stream exceeded its 1s overall time budget", 0), 0u);
}

TEST(StreamDriver, LostKillSwitchSenderFailsTheStream) {
  StandInEngine engine;
  engine.push_script("@@stall\n");
  Options options;
  options.drop_kill_switch = true;
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  EXPECT_EQ(
      events_of(protocol::ClientProtocol::OpenAiChat, out.received),
      (std::vector<std::string>{"role", "error Zorvane: internal: stream cancellation channel closed unexpectedly"}));
}

TEST(StreamDriver, ClientDisconnectDropsTheStreamWithoutClosingEvents) {
  StandInEngine engine;
  engine.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n@@stall\n");
  Options options;
  options.close_when_seen = "\"content\":\"a\"";
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  EXPECT_EQ(out.outcome, StreamOutcome::ClientGone);
  EXPECT_EQ(out.record->calls, 1);
  EXPECT_EQ(out.record->status, "error");
  EXPECT_NE(out.record->summary.find(kStreamEndedEarly), std::string::npos);
  EXPECT_TRUE(engine.wait_for_connection_end(1, 5000)) << "the engine connection is closed";
}

TEST(StreamDriver, RunsOnAMultiThreadedContext) {
  for (protocol::ClientProtocol protocol : {protocol::ClientProtocol::Anthropic, protocol::ClientProtocol::OpenAiChat,
                                            protocol::ClientProtocol::OpenAiResponses}) {
    StandInEngine engine;
    engine.push_script_file("stream/noisy_reply.sse");
    Options options;
    options.threads = 3;
    auto out = run_stream(protocol, engine, options);
    EXPECT_EQ(out.outcome, StreamOutcome::Finished);
    EXPECT_EQ(out.record->status, "ok");
  }
  StandInEngine stalled;
  stalled.push_script("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n@@stall\n");
  Options options;
  options.threads = 3;
  options.close_when_seen = "\"content\":\"a\"";
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, stalled, options);
  EXPECT_EQ(out.outcome, StreamOutcome::ClientGone);
}

TEST(StreamDriver, KeepAlivesFillQuietSpells) {
  StandInEngine engine;
  engine.push_script("@@pause 600\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n");
  Options options;
  options.keepalive = 100ms;
  auto chat = run_stream(protocol::ClientProtocol::OpenAiChat, engine, options);
  EXPECT_NE(chat.received.find("\n\n: zorvane-keepalive\n\n"), std::string::npos);
  EXPECT_EQ(events_of(protocol::ClientProtocol::OpenAiChat, chat.received),
            (std::vector<std::string>{"role", "content a", "finish stop", "[DONE]"}));
  auto anthropic = run_stream(protocol::ClientProtocol::Anthropic, engine, options);
  EXPECT_NE(anthropic.received.find("\n\nevent: ping\ndata: {\"type\":\"ping\"}\n\n"), std::string::npos);
}

TEST(StreamDriver, EngineErrorStatusIsRefusedBeforeStreaming) {
  StandInEngine engine;
  engine.push_script("@@status 503\n");
  auto out = run_stream(protocol::ClientProtocol::OpenAiChat, engine, {});
  EXPECT_EQ(out.outcome, std::nullopt);
  EXPECT_EQ(out.open_error, "The local model server answered with HTTP status 503.");
}

}  // namespace
}  // namespace zv::stream::testing
