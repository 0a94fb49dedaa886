// A busy model, a burst and a queue-wait time-out over real loopback HTTP, with a scripted engine whose dispatch
// runs the gateway's own limits and admission.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "admission/admit_call.hpp"
#include "endpoints/endpoints.hpp"
#include "endpoints/fake_engine.hpp"
#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "support/catalog_picks.hpp"
#include "support/gateway_fixture.hpp"
#include "support/wait_until.hpp"

namespace zv::admission {
namespace {

using namespace std::chrono_literals;
using context::EngineId;
using engine::PipelineOutcome;
using testing::gguf;

class AdmissionHttp : public zv::testing::GatewayFixture {
 protected:
  AdmissionHttp() {
    engines_.llama->run(engines_.llama->row_for(gguf().id));
    engines_.llama->async_reply = [this](engine::DispatchArgs& a) { return dispatch(a); };
    extra_routes_.push_back(endpoints::client_endpoint_routes());
    services_.engines = engines_.set;
  }
  void TearDown() override {
    engine_free_.fire();
    GatewayFixture::TearDown();
  }

  // The dispatch as an engine does it: the limits, then the engine call under a one-slot model's permit.
  boost::asio::awaitable<PipelineOutcome> dispatch(engine::DispatchArgs& a) {
    context::AppCtx& ctx = a.ctx;
    AdmissionServices& guards = *ctx.services.admission;
    if (auto refused = check_dispatch_limits(*ctx.log, guards.llama, a.model.claude_alias, a.settings,
                                             context::EngineId::LlamaCpp)) {
      co_return PipelineOutcome{std::move(*refused)};
    }
    auto result = co_await admit_llama_call<PipelineOutcome>(ctx, a.model.name, 1, false, engine_call(a));
    if (auto* timed_out = std::get_if<QueueWaitTimedOut>(&result)) {
      co_return PipelineOutcome{queue_wait_refusal(ctx, *timed_out, context::EngineId::LlamaCpp, a.model.claude_alias,
                                                   a.model.name, a.settings)};
    }
    co_return std::move(std::get<PipelineOutcome>(result));
  }
  // The engine answers once `engine_free_` fires.
  boost::asio::awaitable<PipelineOutcome> engine_call(engine::DispatchArgs& a) {
    if (!entered_once_.exchange(true)) engine_entered_.set_value();
    co_await engine_free_.wait();
    co_return engines_.llama->answer_in_own_form(a);
  }

  std::string message_body() const {
    return R"({"model":")" + gguf().claude_alias +
           R"(","max_tokens":16,"stream":false,"messages":[{"role":"user","content":"hi"}]})";
  }
  zv::testing::Reply post() {
    return send("POST", "/v1/messages", {{"x-api-key", key()}, {"content-type", "application/json"}}, message_body());
  }
  // Sends the request on a connection of its own and leaves the connection open; the descriptor is returned.
  int post_and_stay() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string body = message_body();
    const std::string request = "POST /v1/messages HTTP/1.1\r\nhost: 127.0.0.1\r\nx-api-key: " + key() +
                                "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return fd;
  }
  // Polls the queue of the model until it holds `count` waiters; false when that takes more than 10 seconds.
  bool queue_settles_at(std::uint64_t count) {
    return testing::wait_until([&] { return ctx().services.admission->admission.waiting_count(gguf().id) == count; },
                               10s);
  }
  static std::pair<std::string, std::string> error_of(const zv::testing::Reply& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    if (!v) return {};
    return {(*v)["error"]["type"].get<std::string>(), (*v)["error"]["message"].get<std::string>()};
  }

  zv::testing::FakeEngines engines_;
  std::promise<void> engine_entered_;
  async::CancellationSignal engine_free_;
  std::atomic<bool> entered_once_{false};
};

TEST_F(AdmissionHttp, SecondRequestToABusyOneSlotModelGetsModelBusyAfterTheQueueWait) {
  auto first = std::async(std::launch::async, [this] { return post(); });
  ASSERT_EQ(engine_entered_.get_future().wait_for(10s), std::future_status::ready);

  const std::size_t listeners = clock_->listener_count();
  auto second = std::async(std::launch::async, [this] { return post(); });
  ASSERT_TRUE(clock_->wait_for_listeners(listeners + 1, 10s)) << "the second request waits in the queue";
  EXPECT_EQ(ctx().services.admission->admission.waiting_count(gguf().id), 1u);
  clock_->advance(30s);
  const auto busy = second.get();
  EXPECT_EQ(busy.status, 503u) << busy.body;
  EXPECT_EQ(busy.header("retry-after"), "30");
  const std::string text = "'" + gguf().id +
                           "' is busy with another long-running request (a slow cold prefill or an earlier generation "
                           "still in flight) \u2014 this is a queue-wait timeout, not a failure. The in-flight request "
                           "keeps running; try again in a moment, or check the Live Log to see how long it's been "
                           "going.";
  EXPECT_EQ(error_of(busy), (std::pair<std::string, std::string>{"model_busy_error", "Zorvane: " + text}));

  engine_free_.fire();
  EXPECT_EQ(first.get().status, 200u);
  EXPECT_EQ(ctx().services.admission->admission.waiting_count(gguf().id), 0u);
  EXPECT_EQ(ctx().services.admission->admission.in_flight_count(gguf().id), 0u);
  EXPECT_EQ(log_lines_with("llama_admission").size(), 1u);
  bool logged = false;
  for (const auto& e : log_lines_with("inference")) logged = logged || (e.status == "error" && e.summary == text);
  EXPECT_TRUE(logged);
  EXPECT_FALSE(ctx().services.admission->llama.sustained.peek(gguf().claude_alias, 2, kSustainedWindow))
      << "the busy request's sustained charge was given back";
}

TEST_F(AdmissionHttp, BurstOverTheLimitIsRefusedWith429) {
  settings::GuardSettingsPatch patch;
  patch.llama_dispatch_rate_limit = 2;
  ctx().state->set_guard_settings(patch);
  engine_free_.fire();
  EXPECT_EQ(post().status, 200u);
  clock_->advance(4s);
  EXPECT_EQ(post().status, 200u);
  const auto refused = post();
  EXPECT_EQ(refused.status, 429u) << refused.body;
  EXPECT_EQ(refused.header("retry-after"), "6");
  EXPECT_EQ(error_of(refused).first, "dispatch_rate_limited_error");
  EXPECT_EQ(log_lines_with("dispatch_rate_limit").size(), 1u);
  clock_->advance(6s);
  EXPECT_EQ(post().status, 200u) << "a new window";
}

TEST_F(AdmissionHttp, AClientThatLeavesWhileQueuedFreesItsPlaceAtOnce) {
  auto first = std::async(std::launch::async, [this] { return post(); });
  ASSERT_EQ(engine_entered_.get_future().wait_for(10s), std::future_status::ready);

  const int leaving = post_and_stay();
  ASSERT_TRUE(queue_settles_at(1)) << "the second request waits in the queue";
  ::close(leaving);
  ASSERT_TRUE(queue_settles_at(0)) << "the request whose client left is out of the queue";
  EXPECT_EQ(ctx().services.admission->admission.in_flight_count(gguf().id), 1u);

  // The next request takes the place: it is the only one waiting, and is served as soon as the engine is free.
  auto third = std::async(std::launch::async, [this] { return post(); });
  ASSERT_TRUE(queue_settles_at(1));
  engine_free_.fire();
  EXPECT_EQ(first.get().status, 200u);
  EXPECT_EQ(third.get().status, 200u);
  EXPECT_EQ(ctx().services.admission->admission.waiting_count(gguf().id), 0u);
  EXPECT_EQ(ctx().services.admission->admission.in_flight_count(gguf().id), 0u);
}

}  // namespace
}  // namespace zv::admission
