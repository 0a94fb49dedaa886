// The finalizers over real HTTP on loopback, with the stand-in engine streaming behind a scripted engine
// runtime: keep-alives, the one Live Log line per request, disconnects, aborts and the admission permit.
#include "dashboard/dashboard_routes.hpp"
#include "endpoints/endpoints.hpp"
#include "endpoints/fake_engine.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "finalize/finalize_hooks.hpp"
#include "finalize/throughput_tracker.hpp"
#include "protocol/client_protocol.hpp"
#include "stream/engine_body.hpp"
#include "stream/stream_registry.hpp"
#include "support/catalog_picks.hpp"
#include "support/gateway_fixture.hpp"
#include "support/http_client.hpp"
#include "support/stand_in_engine.hpp"
#include "support/streaming_client.hpp"
#include "support/wait_until.hpp"

using namespace zv::engine;

namespace zv::testing {
namespace {

using namespace std::chrono_literals;

// Books what admission would be told.
class RecordedHooks final : public finalize::FinalizeHooks {
 public:
  // Keeps the alias and the token count and drops the engine id, so a test can compare whole
  // strings: a reply of 1200 tokens in and 350 out is booked as "volume <alias> 1550".
  void record_volume(context::EngineId, const std::string& alias, std::uint64_t tokens) override {
    add("volume " + alias + " " + std::to_string(tokens));
  }
  void record_success(context::EngineId, const std::string& alias) override { add("success " + alias); }
  // The guard settings and the optional number are dropped, so these entries show that a failure
  // was booked and for which alias, not how it was weighed.
  void record_failure(context::EngineId, const std::string& alias, const settings::GuardSettings&,
                      std::optional<std::uint64_t>) override {
    add("failure " + alias);
  }
  void stop_if_alias_still_loaded(context::EngineId, const std::string& alias) override { add("stop " + alias); }
  // Returns a copy made under the lock, so a test can walk the list while gateway threads may
  // still be adding to it.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Takes the mutex itself. The mutex is not recursive, so a caller that already held it would
  // deadlock.
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An MLX engine's facts as the test scripts them: its stderr tail, what its log says of the last prefill, and
// its newest prefill progress sample.
class ScriptedMlxFacts final : public finalize::EngineFacts {
 public:
  // Empty until a test fills instance_facts, which stands for an engine with nothing known about
  // its current load.
  std::optional<finalize::InstanceFacts> instance(context::EngineId, const std::string&) override {
    std::lock_guard lock(mutex);
    return instance_facts;
  }
  std::optional<finalize::CalibrationFit> calibration(context::EngineId, const std::string&,
                                                      std::optional<std::uint64_t>) override {
    return std::nullopt;
  }
  std::string calibration_stale_reason(context::EngineId, const std::string&) override { return {}; }
  // Read without the lock: the pointer is set when the object is built and no test here replaces
  // it afterwards.
  std::shared_ptr<const stream::PrefillWitness> prefill_witness(context::EngineId, const std::string&) override {
    return witness;
  }
  std::optional<finalize::InstanceFacts> instance_facts;
  std::optional<finalize::StderrSnapshot> stderr_tail(context::EngineId, const std::string&) override {
    std::lock_guard lock(mutex);
    return tail;
  }
  // Looks only at the lines it is handed, so it needs no lock. Any line with the right prefix
  // gives the same fixed figures, whatever follows the prefix. The 1200 and 1000 come back in the
  // MLX test's second log line as real_prompt_tokens=1200 and cached_tokens=1000.
  std::optional<finalize::PrefillTiming> prefill_timing(context::EngineId,
                                                        const std::vector<std::string>& lines) override {
    for (const auto& l : lines) {
      if (l.starts_with("Prefill completed:")) return finalize::PrefillTiming{1200, 1000, 0.5};
    }
    return std::nullopt;
  }
  std::optional<finalize::PrefillSample> newest_prefill_sample(context::EngineId, const std::string&) override {
    std::lock_guard lock(mutex);
    return sample;
  }
  void record_dispatch(context::EngineId, const std::string& id) override {
    std::lock_guard lock(mutex);
    dispatched.push_back(id);
  }
  // Adds the line and moves the counter under one lock, so a reader never sees one without the
  // other. The first push takes the tail from 3 lines and a count of 3 to 4 and 4.
  void push_line(std::string line) {
    std::lock_guard lock(mutex);
    tail.lines.push_back(std::move(line));
    ++tail.lines_pushed;
  }

  // A witness that exists but never has a sample, so code that asks it for progress gets an empty
  // answer instead of meeting a null pointer.
  struct NoProgress final : stream::PrefillWitness {
    std::optional<stream::PrefillProgressSample> latest() const override { return std::nullopt; }
  };
  std::shared_ptr<const stream::PrefillWitness> witness = std::make_shared<NoProgress>();
  // Public because tests hold it themselves while they change sample or instance_facts during a
  // run, when gateway threads may be reading them.
  std::mutex mutex;
  finalize::StderrSnapshot tail{3, {"a", "b", "c"}};
  std::optional<finalize::PrefillSample> sample;
  std::vector<std::string> dispatched;
};

// What a test needs to drive one protocol and recognise its output: keepalive is the exact text
// expected on the wire after a quiet spell, and last_event is text that appears only when the
// reply ended normally.
struct Route {
  std::string path;
  protocol::ClientProtocol protocol;
  std::string keepalive;
  std::string last_event;
};

// The order matters: tests pick routes by index (0 Anthropic, 1 Chat, 2 Responses), and the
// parameterised suite names its cases by the same index.
const Route kRoutes[] = {
    {"/v1/messages", protocol::ClientProtocol::Anthropic, "event: ping\ndata: {\"type\": \"ping\"}\n\n",
     "event: message_stop"},
    {"/v1/chat/completions", protocol::ClientProtocol::OpenAiChat, ": zorvane-keepalive\n\n", "data: [DONE]"},
    {"/v1/responses", protocol::ClientProtocol::OpenAiResponses, ": zorvane-keepalive\n\n", "response.completed"},
};

// Builds the smallest request each protocol takes. The model name is pasted into the JSON as it
// is, so it must hold no character that JSON would need escaped.
std::string body_for(const Route& route, const models::Model& row, bool stream) {
  // "/v1/messages" resolves by claude alias, the OpenAI routes by the native name.
  const std::string model = route.protocol == protocol::ClientProtocol::Anthropic ? row.claude_alias : row.name;
  const std::string s = stream ? "true" : "false";
  if (route.protocol == protocol::ClientProtocol::Anthropic) {
    return R"({"model":")" + model + R"(","max_tokens":16,"stream":)" + s +
           R"(,"messages":[{"role":"user","content":"hi"}]})";
  }
  if (route.protocol == protocol::ClientProtocol::OpenAiChat) {
    return R"({"model":")" + model + R"(","stream":)" + s + R"(,"messages":[{"role":"user","content":"hi"}]})";
  }
  return R"({"model":")" + model + R"(","stream":)" + s + R"(,"input":"hi"})";
}

// The word "streamed" is split over the two scripts. A client that has read "str" knows the reply
// has begun, and finding "eamed" shows that something from behind the gate got through.
const std::string kFirst =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"str\"}}]}\n\n";
// The usage figures arrive only here, in the next to last event, so a stream ended at the gate has
// no token counts to log. Every streamed figure the tests expect (1200, 350, 1024) comes from this
// text.
const std::string kRest =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"eamed\"},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":350,"
    "\"prompt_tokens_details\":{\"cached_tokens\":1024}}}\n\ndata: [DONE]\n\n";

class FinalizeHttp : public GatewayFixture {
 protected:
  // Runs before SetUp, so the routes, the engine set and the running model are in place by the
  // time start() is called.
  FinalizeHttp() {
    extra_routes_.push_back(endpoints::client_endpoint_routes());
    services_.engines = engines_.set;
    row_ = engines_.llama->row_for(gguf().id);
    engines_.llama->run(row_);
    // The default is a streamed reply. Tests that want a finished reply or an early abort set this
    // to null and fill in reply instead.
    engines_.llama->async_reply = [this](DispatchArgs& a) { return stream_from_engine<LlamaStream>(a); };
  }
  // Registers the request under its name and every name of its model, opens the stand-in engine's stream and
  // hands it on as the engine's streamed reply, with a permit that counts its release.
  template <class Stream>
  boost::asio::awaitable<PipelineOutcome> stream_from_engine(DispatchArgs& a) {
    // The registration is a local until the stream takes it over. If the engine's stream can't be
    // opened, the early return destroys it with the coroutine, and no hold has been placed in a
    // permit yet.
    auto registered =
        a.ctx.services.streams->register_stream(a.name, {a.model.claude_alias, a.model.codex_alias, a.model.name});
    // The engine is sent an empty object, not the client's request: what it answers is decided by
    // the script the test pushed.
    auto body = co_await zv::testing::open_engine_stream(engine_.port(), "{}");
    if (!body) co_return PipelineOutcome{EngineFailed{body.error()}};
    Stream s;
    s.context.requested_name = a.name;
    s.context.served_native_name = a.model.name;
    s.context.served_claude_alias = a.model.claude_alias;
    s.context.conversation_fingerprint = "conv";
    s.context.context_window = 32768;
    // Differs from the 1200 the engine reports at the end on purpose of telling them apart: a
    // usage row that shows 1100 still holds the estimate, one that shows 1200 holds the measured
    // count.
    s.context.prompt_token_estimate = 1100;
    s.context.settings = a.settings;
    // Taken from the gateway's clock, which moves only when a test advances it, so the logged
    // duration can be compared exactly.
    s.context.started = a.ctx.clock->now_monotonic();
    s.engine = std::move(body).value();
    s.kill_switch = std::move(registered.cancel);
    s.registration = std::move(registered.registration);
    // The callback uses the fixture's counter, so the permit must be let go before the fixture is
    // destroyed. Counting releases, not just noting one, also shows a permit given back twice.
    s.permit.hold = async::ScopedRelease([this] { permits_released_.fetch_add(1); });
    co_return PipelineOutcome{std::move(s)};
  }
  // Puts the recorder in the place of the gateway's own hooks. A derived fixture that wants the
  // real ones overrides this and starts without it.
  void SetUp() override {
    context::GatewayConfig config;
    config.services.finalize_hooks = hooks_;
    start(std::move(config));
  }

  // Turns round the order in which log_lines_with gives the lines. Tests index the result by
  // position, so they depend on it: in the MLX test the reply's line is 0 and the cache figures
  // are 1.
  std::vector<log::LogEntry> inference_lines() {
    auto lines = log_lines_with("inference");
    std::reverse(lines.begin(), lines.end());
    return lines;
  }
  // Waits (bounded, real time) until the stream is parked on the gateway's clock.
  void wait_until_stream_waits(std::size_t baseline) {
    // The baseline must be read before the request is posted. Read later, it could already include
    // the stream's own wait, and baseline + 1 would then never be reached. A failed assertion here
    // leaves only this helper, not the calling test.
    ASSERT_TRUE(clock_->wait_for_listeners(baseline + 1, 10s)) << "the stream never waited on the clock";
  }

  FakeEngines engines_;
  StandInEngine engine_;
  models::Model row_;
  std::shared_ptr<RecordedHooks> hooks_ = std::make_shared<RecordedHooks>();
  // Atomic because the release runs wherever the stream ends, while the test thread reads the
  // count.
  std::atomic<int> permits_released_{0};
};

// One gateway per protocol, so the only wait on its clock is this stream's.
class FinalizeHttpKeepAlive : public FinalizeHttp, public ::testing::WithParamInterface<Route> {};

TEST_P(FinalizeHttpKeepAlive, QuietStreamGetsTheProtocolsKeepAliveAndOneLogLine) {
  const Route& route = GetParam();
  // The engine sends the first chunk and then stays at the gate until open_gate(), which makes the
  // silence the keep-alive needs last as long as the test wants.
  engine_.push_script(kFirst + "@@gate\n" + kRest);
  const std::size_t listeners = clock_->listener_count();
  StreamingClient client(port_);
  client.post(route.path, key(), body_for(route, row_, true));
  // Two separate waits: the gate shows that the engine has sent its first chunk, reading "str"
  // shows that the gateway has passed it on. Only after both is the stream really quiet.
  ASSERT_TRUE(engine_.wait_for_gate(1, 10000));
  ASSERT_TRUE(client.read_until("str")) << route.path << client.received;
  wait_until_stream_waits(listeners);
  EXPECT_EQ(client.received.find(route.keepalive), std::string::npos) << "no keep-alive before the quiet spell";
  // The quiet spell passes one second at a time, so a wait the stream re-arms just as the clock moves is woken
  // by the next step: the keep-alive must come after 15 s of silence, within one step.
  const auto quiet_from = clock_->now_monotonic();
  bool kept_alive = false;
  // Two kinds of time meet here: advance moves the gateway's clock, while the 200 ms is real time
  // for the bytes to arrive. A keep-alive due at 15 s costs 14 steps that time out, about 3 s of
  // real waiting. The limit of 20 steps ends the loop when none comes.
  for (int second = 0; second < 20 && !kept_alive; ++second) {
    clock_->advance(1s);
    kept_alive = client.read_until(route.keepalive, 1, 200ms);
  }
  ASSERT_TRUE(kept_alive) << route.path << client.received;
  const auto quiet = clock_->now_monotonic() - quiet_from;
  EXPECT_GE(quiet, 15s);
  EXPECT_LE(quiet, 16s);
  // The clock is not moved again after this, so the stream's whole duration is the quiet spell
  // measured above.
  engine_.open_gate();
  client.read_to_end();
  EXPECT_NE(client.received.find(route.last_event), std::string::npos) << client.received;

  auto lines = inference_lines();
  ASSERT_EQ(lines.size(), 1u) << route.path;
  const auto& line = lines.back();
  EXPECT_EQ(line.status, "ok");
  const std::string requested = route.protocol == protocol::ClientProtocol::Anthropic ? row_.claude_alias : row_.name;
  // The left name is the one the client asked for and the right one is the native name, so they
  // differ only for Anthropic, which asks by alias. The text is compared as a prefix that stops at
  // "client=", since the rest is not fixed here.
  const std::string start =
      requested + " → " + row_.name +
      " · 1200 in / 350 out tokens (cached_tokens=1024) (4% of 32768 ctx) (RIZE Viraro) · client=";
  EXPECT_EQ(line.summary.rfind(start, 0), 0u) << line.summary;
  const auto fp = line.summary.rfind(" fp=");
  ASSERT_NE(fp, std::string::npos) << line.summary;
  // " fp=" is 4 characters and the digits are 16. Measuring from there to the end of the line also
  // proves that nothing follows the fingerprint.
  EXPECT_EQ(line.summary.size() - fp, 4u + 16u) << "the fingerprint in 16 hexadecimal digits: " << line.summary;
  EXPECT_EQ(line.backend, "llama_cpp");
  EXPECT_EQ(line.real_model, row_.name);
  EXPECT_EQ(line.input_tokens, 1200u);
  EXPECT_EQ(line.output_tokens, 350u);
  EXPECT_EQ(line.duration_ms,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count()))
      << "the duration is the time the gateway's clock moved during the stream";

  EXPECT_EQ(permits_released_.load(), 1);
  EXPECT_EQ(ctx().services.streams->total_active_count(), 0u);
  const auto calls = hooks_->calls();
  // Compares the whole list, so an extra call or another order fails too. The volume is 1200 + 350
  // = 1550, and both calls carry the claude alias even on the routes that asked by native name.
  EXPECT_EQ(calls, (std::vector<std::string>{"volume " + row_.claude_alias + " 1550", "success " + row_.claude_alias}));
  auto usage = ctx().services.context_usage->recent();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].count_basis, "measured");
  EXPECT_EQ(usage[0].input_tokens, 1200u);
  // The row must no longer be marked as in flight once the measured count has replaced the
  // estimate.
  EXPECT_EQ(usage[0].in_flight_since_ms, std::nullopt);
  auto throughput = ctx().services.throughput->snapshot(0, false, false, 0, std::nullopt);
  EXPECT_EQ(throughput.rpm, 1u);
  // 1024 cached of 1200 prompt tokens, about 85.3%.
  EXPECT_DOUBLE_EQ(*throughput.cache_hit_pct, 1024.0 * 100 / 1200);
}

// The name comes from the position in kRoutes. A fourth route would be called "Responses" as well,
// and GoogleTest refuses duplicate names, so extend this together with the table.
INSTANTIATE_TEST_SUITE_P(Protocols, FinalizeHttpKeepAlive, ::testing::ValuesIn(kRoutes), [](const auto& info) {
  return std::string(info.index == 0 ? "Anthropic" : info.index == 1 ? "Chat" : "Responses");
});

TEST_F(FinalizeHttp, StreamsAreCountedUnderEveryNameOfTheModelWhileTheyRun) {
  engine_.push_script(kFirst + "@@gate\n" + kRest);
  StreamingClient client(port_);
  client.post("/v1/chat/completions", key(), body_for(kRoutes[1], row_, true));
  ASSERT_TRUE(engine_.wait_for_gate(1, 10000));
  ASSERT_TRUE(client.read_until("str"));
  auto& streams = *ctx().services.streams;
  // One stream counts once under each of the three names, because stream_from_engine registers it
  // under all of them. Asking by any one must find it.
  for (const auto& name : {row_.name, row_.claude_alias, row_.codex_alias}) {
    EXPECT_EQ(streams.active_count(name), 1u) << name;
  }
  EXPECT_EQ(permits_released_.load(), 0) << "the permit is held while the reply streams";
  engine_.open_gate();
  client.read_to_end();
  EXPECT_EQ(permits_released_.load(), 1);
  EXPECT_EQ(streams.active_count(row_.claude_alias), 0u);
}

TEST_F(FinalizeHttp, ClientThatHangsUpLeavesTheEarlyEndLineAndNoFailure) {
  // Many small chunks, each flushed on its own, give the gateway many writes after the hang-up.
  // The first write to a closed peer can still succeed, so a single chunk might not be enough to
  // notice it.
  std::string more;
  for (int i = 0; i < 200; ++i)
    more += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"}}]}\n\n@@flush\n";
  engine_.push_script(kFirst + "@@gate\n" + more + kRest);
  StreamingClient client(port_);
  client.post("/v1/messages", key(), body_for(kRoutes[0], row_, true));
  ASSERT_TRUE(engine_.wait_for_gate(1, 10000));
  ASSERT_TRUE(client.read_until("str"));
  client.hang_up();
  engine_.open_gate();
  // The gateway notices the hang-up when it writes next; wait (bounded) for the line.
  std::vector<log::LogEntry> lines;
  // The condition stores what it read in lines, so the last poll leaves the result for the checks
  // below.
  wait_until([&] { return !(lines = inference_lines()).empty(); }, 10s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "error");
  EXPECT_NE(lines[0].summary.find(" · stream ended early (client disconnected or connection dropped before "
                                  "completion) (partial stream returned) (RIZE Viraro) · client="),
            std::string::npos)
      << lines[0].summary;
  // A client that goes away says nothing about the model's health, so it must not count towards
  // disabling it.
  for (const auto& call : hooks_->calls()) EXPECT_EQ(call.rfind("failure", 0), std::string::npos) << call;
  // The stream writes its line, then lets go of the permit as it ends: wait (bounded) for the release.
  wait_until([&] { return permits_released_.load() != 0; }, 10s);
  EXPECT_EQ(permits_released_.load(), 1);
}

TEST_F(FinalizeHttp, AbortMidStreamWritesTheAbortedLine) {
  engine_.push_script(kFirst + "@@gate\n" + kRest);
  StreamingClient client(port_);
  client.post("/v1/chat/completions", key(), body_for(kRoutes[1], row_, true));
  ASSERT_TRUE(engine_.wait_for_gate(1, 10000));
  ASSERT_TRUE(client.read_until("str"));
  // Counting and aborting match differently: active_count finds a stream under every name of its
  // model, abort_all only under the name it was dispatched by. This request used the native name,
  // so the alias aborts 0 streams and the native name 1.
  EXPECT_EQ(ctx().services.streams->abort_all(row_.claude_alias), 0u) << "an abort names the dispatched name";
  EXPECT_EQ(ctx().services.streams->abort_all(row_.name), 1u);
  // Read to the end while the engine is still at its gate: the abort alone must finish the reply.
  // The gate is opened afterwards so that the engine can run on.
  client.read_to_end();
  engine_.open_gate();
  // The engine's own [DONE] is still behind the gate, so this one was written by the gateway to
  // close the reply properly.
  EXPECT_NE(client.received.find("data: [DONE]"), std::string::npos);
  auto lines = inference_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "aborted");
  // The counts are 0 because the usage event never arrived, although the client did receive some
  // text.
  EXPECT_NE(lines[0].summary.find("stream aborted via kill switch — response truncated (0 in / 0 out tokens so far, "
                                  "unknown ctx)"),
            std::string::npos)
      << lines[0].summary;
  // An abort is neither a success nor a failure of the model, and no volume is booked for it
  // either.
  EXPECT_TRUE(hooks_->calls().empty());
}

// The dashboard's abort button: the route ends the running stream with the protocol's closing events.
TEST_F(FinalizeHttp, TheAbortRouteEndsARunningStream) {
  // SetUp has already started a gateway by now, without the dashboard's routes. It is taken down
  // and started again with them added, and the client is created only after that, so it uses the
  // new gateway's port.
  TearDown();
  extra_routes_.push_back(dashboard::dashboard_routes());
  SetUp();
  engine_.push_script(kFirst + "@@gate\n" + kRest);
  StreamingClient client(port_);
  client.post("/v1/messages", key(), body_for(kRoutes[0], row_, true));
  ASSERT_TRUE(engine_.wait_for_gate(1, 10000));
  ASSERT_TRUE(client.read_until("str"));
  // The alias works here because the request came in through /v1/messages and was dispatched by
  // that alias.
  const Reply aborted = send("POST", "/api/models/" + row_.claude_alias + "/abort-streams", {{"x-api-key", key()}}, "");
  EXPECT_EQ(aborted.status, 200u);
  EXPECT_EQ(aborted.body, R"({"abortedStreams":1})");
  client.read_to_end();
  engine_.open_gate();
  const auto& got = client.received;
  const auto delta = got.find("event: message_delta");
  const auto stop = got.find("event: message_stop");
  ASSERT_NE(delta, std::string::npos) << got;
  ASSERT_NE(stop, std::string::npos) << got;
  // find gives npos, the largest value, for a missing event, so this check also fails when no
  // content_block_stop was sent at all.
  EXPECT_LT(got.find("event: content_block_stop"), delta);
  EXPECT_LT(delta, stop);
  EXPECT_EQ(got.find("eamed"), std::string::npos) << "nothing after the abort reaches the client";
  auto lines = inference_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "aborted");
}

TEST_F(FinalizeHttp, AbortBeforeTheEngineAnsweredGivesTheTruncatedReply) {
  engines_.llama->async_reply = nullptr;
  // The outcome carries no reply text, only whether the client asked for a stream and the
  // dispatched name. The endpoint has to build a well-formed, truncated reply from that in each
  // protocol, streamed or not.
  engines_.llama->reply = [](DispatchArgs& a) {
    return PipelineOutcome{AbortedBeforeResponse{a.request.stream, a.name}};
  };
  // The reference is to an entry of kRoutes, which lives as long as the program, so the cases can
  // hold it.
  struct Case {
    const Route& route;
    bool stream;
    std::string must_hold;
  } cases[] = {
      {kRoutes[0], false,
       R"("stop_reason":"max_tokens","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"},
      {kRoutes[0], true, "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"max_tokens\""},
      {kRoutes[1], false, R"("finish_reason":"length")"},
      {kRoutes[1], true, "\"finish_reason\":\"length\""},
      {kRoutes[2], false, R"("incomplete_details":{"reason":"aborted before any content"})"},
      {kRoutes[2], true, "\"type\":\"response.incomplete\""},
  };
  for (const auto& c : cases) {
    Reply r = send("POST", c.route.path, {{"x-api-key", key()}, {"content-type", "application/json"}},
                   body_for(c.route, row_, c.stream));
    // The abort reaches the client as a cut-short success, not as an error status.
    EXPECT_EQ(r.status, 200u) << c.route.path;
    EXPECT_NE(r.body.find(c.must_hold), std::string::npos) << r.body;
  }
}

// Streamed turns on one kept-alive client connection, read as an HTTP client reads them: each chunked reply ends
// the turn and the connection carries the next, also after a stream the engine cut (its reply ends with the error).
// A client that asked for it gets the close after its reply.
TEST_F(FinalizeHttp, StreamedRepliesKeepTheirConnection) {
  constexpr int kTurns = 30;  // ten per protocol
  // Pushed once for all 30 turns: the count of requests checked after the loop shows that the
  // engine answered each of them.
  engine_.push_script(kFirst + kRest);
  KeptConnection client(port_);
  for (int turn = 0; turn < kTurns; ++turn) {
    const Route& route = kRoutes[turn % std::size(kRoutes)];
    auto reply = client.post(route.path, key(), body_for(route, row_, true));
    ASSERT_EQ(reply.status, 200u) << turn << reply.body;
    EXPECT_NE(reply.header("connection"), "close") << turn;
    EXPECT_EQ(reply.header("transfer-encoding"), "chunked") << turn;
    EXPECT_NE(reply.body.find(route.last_event), std::string::npos) << turn << reply.body;
  }
  EXPECT_EQ(engine_.requests().size(), static_cast<std::size_t>(kTurns)) << "every turn reached the engine";

  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.path);
    // The engine drops its connection after the first chunk. By then the 200 has gone out, so the
    // error can only be told inside the body.
    engine_.push_script(kFirst + "@@cut\n");
    auto cut = client.post(route.path, key(), body_for(route, row_, true));
    ASSERT_EQ(cut.status, 200u) << cut.body;
    EXPECT_NE(cut.body.find("interrupted mid-response"), std::string::npos) << cut.body;
    // The closing event must be missing, or a client would take the cut reply for a complete one.
    EXPECT_EQ(cut.body.find(route.last_event), std::string::npos) << cut.body;
    EXPECT_NE(cut.header("connection"), "close");
    // The next turn on the same connection works only if the cut reply's chunked body was ended
    // properly. Otherwise its leftover would be read as part of this reply.
    engine_.push_script(kFirst + kRest);
    auto next = client.post(route.path, key(), body_for(route, row_, true));
    ASSERT_EQ(next.status, 200u) << next.body;
    EXPECT_NE(next.body.find(route.last_event), std::string::npos) << next.body;
  }

  // Must come last, since the connection is gone after it.
  auto asked = client.post("/v1/chat/completions", key(), body_for(kRoutes[1], row_, true), /*close=*/true);
  EXPECT_EQ(asked.status, 200u);
  EXPECT_EQ(asked.header("connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(FinalizeHttp, NonStreamedRepliesAreLoggedAndBooked) {
  engines_.llama->async_reply = nullptr;
  engines_.llama->reply = [](DispatchArgs& a) {
    EngineReply reply;
    reply.context.requested_name = a.name;
    reply.context.served_native_name = a.model.name;
    reply.context.served_claude_alias = a.model.claude_alias;
    // No context window is set in this context, and the expected line accordingly has no share of
    // the context in it.
    reply.context.started = a.ctx.clock->now_monotonic();
    reply.context.reasoning_effort =
        prompt::ResolvedReasoningEffort{prompt::ReasoningLevel::High, prompt::ReasoningLevel::Medium, false};
    // The finish reason "length" is what makes the line a warning. The timings show the rounding
    // to one decimal (1234.56 becomes 1234.6), and the draft counts give 35/50 = 70%.
    reply.body =
        R"({"choices":[{"index":0,"finish_reason":"length","message":{"role":"assistant","content":"x"}}],)"
        R"("usage":{"prompt_tokens":800,"completion_tokens":120,"prompt_tokens_details":{"cached_tokens":512}},)"
        R"("timings":{"prompt_ms":1234.56,"predicted_ms":4000,"prompt_n":288,"predicted_n":120,)"
        R"("draft_n":50,"draft_n_accepted":35}})";
    return PipelineOutcome{LlamaReply{std::move(reply)}};
  };
  // Sent twice to show what repeats: both replies carry the header and get their own line, but the
  // note about capped reasoning is written once, which makes 3 lines.
  for (int i = 0; i < 2; ++i) {
    Reply r = send("POST", "/v1/chat/completions", {{"x-api-key", key()}, {"content-type", "application/json"}},
                   body_for(kRoutes[1], row_, false));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("x-zorvane-reasoning-effort"), "applied=medium; requested=high");
  }
  auto lines = inference_lines();
  ASSERT_EQ(lines.size(), 3u) << "two reply lines and one capped-reasoning note";
  EXPECT_EQ(lines[1].status, "info");
  EXPECT_EQ(lines[1].summary,
            row_.claude_alias + ": a client asked for high reasoning; this model's setting capped it at medium.");
  const auto& line = lines[0];
  EXPECT_EQ(line.status, "warn");
  const std::string expected_start =
      row_.name + " → " + row_.name +
      " · response cut at the output-token limit — 800 in / 120 out tokens (cached_tokens=512) · prompt_ms=1234.6 "
      "predicted_ms=4000.0 prompt_n=288 predicted_n=120 · draft=35/50 (70%) (RIZE Viraro) · client=";
  EXPECT_EQ(line.summary.rfind(expected_start, 0), 0u) << line.summary;
  const auto calls = hooks_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "success " + row_.claude_alias), 2) << "warn counts as healthy";
}

class FinalizeMlxHttp : public FinalizeHttp {
 protected:
  // Replaces the base SetUp instead of calling it, because the hooks and the engine facts have to
  // be in the one config that start() receives.
  void SetUp() override {
    context::GatewayConfig config;
    config.services.finalize_hooks = hooks_;
    config.services.engine_facts = facts_;
    start(std::move(config));
    const auto& spec = mlx();
    mlx_row_ = engines_.mlx->row_for(spec.id);
    engines_.mlx->run(mlx_row_);
    engines_.mlx->async_reply = [this](DispatchArgs& a) { return stream_from_engine<MlxStream>(a); };
  }
  std::shared_ptr<ScriptedMlxFacts> facts_ = std::make_shared<ScriptedMlxFacts>();
  models::Model mlx_row_;
};

TEST_F(FinalizeMlxHttp, StreamCorrectsItsOwnInFlightRowAndLogsTheCacheFigures) {
  engine_.push_script(kFirst + "@@gate\n" + kRest);
  // Set before the request is posted, so nothing reads it yet and no lock is taken. The 999 must
  // never show up in this request's row.
  facts_->sample = finalize::PrefillSample{1, 999, 10};  // a request that was running before this one
  // The base for waiting on two listeners further down, so it too has to be read before the post.
  const std::size_t listeners = clock_->listener_count();
  StreamingClient client(port_);
  client.post("/v1/chat/completions", key(), body_for(kRoutes[1], mlx_row_, true));
  ASSERT_TRUE(engine_.wait_for_gate(1, 10000));
  ASSERT_TRUE(client.read_until("str"));
  // A copy, so it has to be fetched again after each step. Nothing but the estimate is known yet,
  // hence 1100.
  auto row = ctx().services.context_usage->recent().at(0);
  EXPECT_EQ(row.count_basis, "estimated");
  EXPECT_EQ(row.input_tokens, 1100u);
  {
    // This request's own prefill begins; the sample seen when the row was recorded was another request's.
    std::lock_guard lock(facts_->mutex);
    facts_->sample = finalize::PrefillSample{2, 1234, 100};
  }
  ASSERT_TRUE(clock_->wait_for_listeners(listeners + 2, 10s)) << "the stream and the correction task wait";
  clock_->advance(100ms);
  // The result is not checked here: on a timeout the comparison below fails and shows the basis
  // the row really had.
  wait_until([&] { return ctx().services.context_usage->recent().at(0).count_basis == "progress"; }, 2s);
  row = ctx().services.context_usage->recent().at(0);
  EXPECT_EQ(row.count_basis, "progress");
  EXPECT_EQ(row.input_tokens, 1234u);

  // Pushed while the engine is still at the gate, so the line is in the tail before the stream can
  // end and its figures are looked up.
  facts_->push_line("Prefill completed: request 2");
  engine_.open_gate();
  client.read_to_end();
  auto lines = inference_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].status, "ok");
  EXPECT_NE(lines[0].summary.find(mlx_row_.name + " → " + mlx_row_.name +
                                  " · 1200 in / 350 out tokens (cached_tokens=1024) (4% of 32768 ctx) (mlx) · client="),
            std::string::npos)
      << lines[0].summary;
  EXPECT_EQ(lines[0].backend, "mlx");
  // Worked from the scripted timing: 1000 / 1200 = 83.3% cached, and the estimate is off by (1200
  // - 1100) / 1200 = 8.33%.
  EXPECT_EQ(lines[1].summary,
            mlx_row_.name + " → " + mlx_row_.name +
                " · cached_tokens=1000 (83.3%) · real_prompt_tokens=1200 vs zorvane_estimate=1100 (8.33% diff) (mlx, "
                "from server log — real streaming responses carry no usage field to read this from directly)");
  // Exactly one dispatch, recorded under the catalog id and not under the model's name.
  EXPECT_EQ(facts_->dispatched, std::vector<std::string>{mlx().id});
  row = ctx().services.context_usage->recent().at(0);
  EXPECT_EQ(row.count_basis, "measured");
  EXPECT_EQ(row.requests_in_conversation, 1u);
}

TEST_F(FinalizeMlxHttp, OnlyTheFirstThreeRequestsAfterALoadAreShownInFlight) {
  engine_.push_script(kFirst + "@@gate\n" + kRest);
  // The two sides of the limit: with 2 dispatches since the load this request is the third and is
  // shown, with 3 it is the fourth and is not.
  struct Case {
    std::uint64_t dispatches_since_load;
    bool in_flight;
  } cases[] = {{2, true}, {3, false}};
  int gates = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(facts_->mutex);
      facts_->instance_facts = finalize::InstanceFacts{std::nullopt, std::nullopt, c.dispatches_since_load, 1};
    }
    auto& usage = *ctx().services.context_usage;
    const std::size_t before = usage.recent().size();
    StreamingClient client(port_);
    client.post("/v1/chat/completions", key(), body_for(kRoutes[1], mlx_row_, true));
    // The gate count runs on over the whole test, so the second case waits for 2. Waiting for 1
    // again would return at once.
    ASSERT_TRUE(engine_.wait_for_gate(++gates, 10000));
    ASSERT_TRUE(client.read_until("str"));
    const auto rows = usage.recent();
    // Both requests share the fingerprint "conv", so an in-flight request may add a row or mark an
    // existing one, and either counts as shown. In the second case the first one's finished row is
    // still there, so its presence alone proves nothing.
    const bool shown = rows.size() > before || (!rows.empty() && rows[0].in_flight_since_ms.has_value());
    EXPECT_EQ(shown, c.in_flight) << c.dispatches_since_load;
    engine_.open_gate();
    client.read_to_end();
  }
}

// The gateway's own hooks: failed streams are booked with admission's failure tracking.
class FinalizeHttpEscalation : public FinalizeHttp {
 protected:
  // Starts without a config, so the recorder is not installed and failures reach the gateway's
  // real tracking.
  void SetUp() override { start(); }
};

TEST_F(FinalizeHttpEscalation, StreamsThatFailMidwayDisableTheModelAtTheThreshold) {
  settings::GuardSettingsPatch patch;
  patch.local_failure_escalation_threshold = 2;
  (void)ctx().state->set_guard_settings(patch);
  // Makes sure the patch took effect, since the two failures below are only enough with a
  // threshold of 2.
  ASSERT_EQ(ctx().state->get_guard_settings().local_failure_escalation_threshold, 2u);
  // The error comes after a first good chunk, so the failure happens inside a reply that has
  // already begun.
  const std::string failing = kFirst + "data: {\"error\":{\"code\":500,\"message\":\"boom\"}}\n\n";
  for (int i = 0; i < 2; ++i) {
    engine_.push_script(failing);
    StreamingClient client(port_);
    client.post("/v1/messages", key(), body_for(kRoutes[0], row_, true));
    client.read_to_end();
    EXPECT_NE(client.received.find("event: error"), std::string::npos) << client.received;
  }
  // The failure is counted on the blocking pool; wait (bounded) for the line of the disable it leads to.
  const std::string escalation = "Auto-disabled " + row_.claude_alias +
                                 " after 2 consecutive RIZE Viraro dispatch failures \u2014 no longer reachable via "
                                 "/v1/messages or /v1/models until manually re-enabled from the dashboard";
  // Reads the log afresh on each poll and compares the whole text, which includes the count of 2
  // and the alias.
  const auto escalation_logged = [&] {
    for (const auto& line : log_lines_with("state")) {
      if (line.summary == escalation) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_until(escalation_logged, 10s));
  // The log line alone is not enough: the model must also really be disabled, under the claude
  // alias, though it runs under its native name.
  EXPECT_TRUE(ctx().state->is_disabled(row_.claude_alias));
}

}  // namespace
}  // namespace zv::testing
