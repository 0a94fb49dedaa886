// The key routes save on the blocking pool: on a gateway with a single I/O thread, other requests are answered
// while a save of the key waits for the disk.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>

#include "gateway/gateway.hpp"
#include "http/http_server.hpp"
#include "log/log.hpp"
#include "state/state_test_support.hpp"
#include "support/http_client.hpp"

namespace zv::testing {
namespace {

using state_test::HeldWriter;

// Bounds each wait for an answer, so that a blocked server fails the test instead of hanging it. A
// wait ends as soon as the answer is there, so a passing run doesn't spend the 30 seconds.
constexpr auto kDeadlockGuard = std::chrono::seconds(30);
constexpr std::string_view kKey = "zorvane-0123456789abcdef0123456789abcdef";

// The gateway's router on a runtime with one I/O thread, over a store whose saves wait for release().
class HeldSaveGateway : public ::testing::Test {
 protected:
  // Each test calls this first, with the state file it needs. The file has to be on disk before
  // AppState::load reads it, and ctx_ is filled before the router is built from it.
  void start(const std::string& state_file, std::unique_ptr<state::DiskWriter> writer = nullptr) {
    state_test::write_file(path(), state_file);
    ctx_ = std::make_shared<context::AppCtx>();
    ctx_->clock = std::make_shared<ManualClock>();
    ctx_->executor = runtime_.executor();
    ctx_->blocking_executor = runtime_.blocking_executor();
    state::AppStateOptions options;
    // A writer passed in replaces the held one, and then gate_ holds nothing back.
    options.writer = writer ? std::move(writer) : std::make_unique<HeldWriter>(gate_);
    options.clock = ctx_->clock;
    options.print_error = [](const std::string&) {};
    ctx_->state = state::AppState::load(path(), std::move(options));
    ctx_->log = std::make_shared<log::LogStore>(ctx_->clock);
    ctx_->gateway_paused = std::make_shared<std::atomic<bool>>(false);

    auto listener = http::Listener::bind(runtime_.executor(), "127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error();
    const std::string address = listener->local_address();
    port_ = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto router = gateway::build_router(ctx_, {});
    // The lambda keeps its own copy of the router pointer, since the local one ends with start()
    // while requests go on arriving.
    http::Handler handler = [router](http::Request& r) { return router->handle(r); };
    boost::asio::co_spawn(runtime_.executor(), http::serve(std::move(listener).value(), std::move(handler)),
                          boost::asio::detached);
    runtime_.start_background();
  }
  // Runs before the members are destroyed, so a save still held after a failed assertion is let go
  // before runtime_ goes down. Tests that released the gate themselves release it a second time
  // here.
  void TearDown() override { gate_->release(); }

  std::filesystem::path path() const { return dir_.path / "zorvane-state.json"; }
  // A document that can't be read and one without a key both give nullopt.
  std::optional<std::string> key_on_disk() const {
    auto doc = state::read_state_document(state_test::read_file(path()).value_or(""), 0);
    return doc.ok() ? doc->gateway_key : std::nullopt;
  }
  // Sends the request from another thread, so that the test can go on while it waits for its answer.
  std::future<Reply> send_async(std::string method, std::string target, Headers headers = {}) {
    // std::launch::async forces a thread of its own; a deferred call would not start until get(),
    // and wait_for would never report ready. The future's destructor waits for the request to end.
    return std::async(std::launch::async,
                      [port = port_, method, target, headers] { return send_request(port, method, target, headers); });
  }
  std::vector<std::string> log_summaries() const {
    std::vector<std::string> out;
    for (const auto& e : ctx_->log->list()) out.push_back(e.summary);
    return out;
  }

  state_test::TempDir dir_;
  std::shared_ptr<HeldWriter::Gate> gate_ = std::make_shared<HeldWriter::Gate>();
  // One I/O thread, so a save running on it would leave none to answer other requests. Declared
  // after dir_ and gate_, it is destroyed before them.
  gateway::Runtime runtime_{1};
  std::shared_ptr<context::AppCtx> ctx_;
  unsigned short port_ = 0;
};

TEST_F(HeldSaveGateway, RotationAnswersOnceSavedAndOtherRequestsAreServedMeanwhile) {
  start(R"({"gateway_key":")" + std::string(kKey) + R"("})");
  auto rotation = send_async("POST", "/api/gateway/key/rotate", {{"x-api-key", std::string(kKey)}});
  ASSERT_TRUE(gate_->wait_until_writing());

  auto status = send_async("GET", "/api/gateway/status");
  // The result is kept and asserted only after release(): an assertion that returned earlier would
  // destroy the rotation future, which waits for an answer that needs the gate open.
  const bool answered = status.wait_for(kDeadlockGuard) == std::future_status::ready;
  // A zero wait only polls: the rotation must still be unanswered while its save is held.
  EXPECT_NE(rotation.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  gate_->release();
  ASSERT_TRUE(answered) << "the I/O thread was blocked by the save";
  EXPECT_EQ(status.get().body, R"({"paused":false,"version":"0.7.2"})");

  ASSERT_EQ(rotation.wait_for(kDeadlockGuard), std::future_status::ready);
  const Reply rotated = rotation.get();
  ASSERT_EQ(rotated.status, 200u);
  // No wait is needed before reading the file, because the rotation answers only after its save.
  const auto new_key = key_on_disk();
  ASSERT_TRUE(new_key.has_value());
  EXPECT_NE(*new_key, kKey);
  EXPECT_EQ(rotated.body, R"({"key":")" + *new_key + R"("})");
  EXPECT_EQ(log_summaries(),
            std::vector<std::string>{"Gateway key rotated \u2014 the previous key is no longer valid"});
}

TEST_F(HeldSaveGateway, AKeyMadeForARequestIsHandedOutBeforeItsSaveLands) {
  // The state has no key, so the GET below makes one and starts the save that the gate holds.
  start("{}");
  auto masked = send_async("GET", "/api/gateway/key");
  ASSERT_TRUE(gate_->wait_until_writing());
  const bool answered = masked.wait_for(kDeadlockGuard) == std::future_status::ready;
  gate_->release();
  ASSERT_TRUE(answered) << "the request waited for the key's save";
  const Reply reply = masked.get();
  ASSERT_EQ(reply.status, 200u);

  // Here the answer came ahead of the save, so the file can be read only once the write is done.
  ASSERT_TRUE(gate_->wait_until_written());
  const auto key = key_on_disk();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, ctx_->state->get_gateway_key().value);
  // The masked key shows its last four characters: for a key ending in "cdef" the body ends in
  // cdef"}.
  EXPECT_TRUE(reply.body.ends_with(key->substr(key->size() - 4) + R"("})")) << reply.body;
  EXPECT_TRUE(log_summaries().empty());
}

// A key that could not be saved would come back as the old one at the next start: the old one stays in force.
TEST_F(HeldSaveGateway, ARotationThatCannotBeSavedKeepsTheCurrentKeyAndSaysSo) {
  // Shared with the writer, so the test can still steer and count writes after handing it over.
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  start(R"({"gateway_key":")" + std::string(kKey) + R"("})",
        std::make_unique<state_test::FlakyWriter>(failures, calls));
  // Set after start(), so that loading the state meets no refusals.
  failures->store(3);  // a save tries three times
  // The message carries the number of the last try: with no writes so far, the three tries end in
  // "disk refused write 3".
  const std::string refusal = "disk refused write " + std::to_string(*calls + 3);
  const Reply refused = send_request(port_, "POST", "/api/gateway/key/rotate", {{"x-api-key", std::string(kKey)}});
  ASSERT_EQ(refused.status, 200u);
  EXPECT_EQ(refused.body, R"({"key":")" + std::string(kKey) +
                              R"(","warning":"not rotated: the new key couldn't be persisted to disk, so the current )"
                              R"(key stays in force: )" +
                              refusal + R"("})");
  EXPECT_EQ(log_summaries(), std::vector<std::string>{"Couldn't persist rotated gateway key: " + refusal});
  // Resume serves as a probe for which key is accepted: the old one here, and no longer after the
  // successful rotation below.
  EXPECT_EQ(send_request(port_, "POST", "/api/gateway/resume", {{"x-api-key", std::string(kKey)}}).status, 200u);
  EXPECT_EQ(key_on_disk(), kKey);

  // Once the disk takes it, the rotation goes through.
  const Reply rotated = send_request(port_, "POST", "/api/gateway/key/rotate", {{"x-api-key", std::string(kKey)}});
  ASSERT_EQ(rotated.status, 200u);
  EXPECT_NE(key_on_disk(), kKey);
  EXPECT_EQ(rotated.body, R"({"key":")" + key_on_disk().value_or("") + R"("})");
  EXPECT_EQ(send_request(port_, "POST", "/api/gateway/resume", {{"x-api-key", std::string(kKey)}}).status, 401u);
}

}  // namespace
}  // namespace zv::testing
