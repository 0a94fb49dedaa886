/*
 * Drives LocalCompaction's primer against a scripted local engine and checks what it sends and
 * logs. The fixture wires a service to a test context and tells the primer where the engine
 * listens and which load generation is current. A typical test turns the setting on, shows the
 * service the same shape twice, runs the primer to its end, and reads the engine's recorded posts
 * and the cache_prime log lines. Other tests cover yielding the admission permit, remembering
 * shapes across a restart and building the request body.
 */
#include "compaction/prefix_priming.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <stdexcept>
#include <thread>

#include "admission/admission_services.hpp"
#include "async/stoppable_task.hpp"
#include "compaction/local_compaction.hpp"
#include "compaction_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace zv::compaction {
namespace {

using testing::kJsonReply;
using testing::run;
using testing::wait_until;

const std::optional<json::Value> kPrimingSystem = json::Value("You are a coding agent.");
const std::optional<json::Value> kPrimingTools =
    json::Value::array({{{"name", "Read"}, {"description", "Read a file"}, {"input_schema", {{"type", "object"}}}}});
const std::string kModel = "tiny-model";

// Member order matters: ctx is built from dir and h, and service from h, so those two must be
// declared first.
struct PrimingFixture : ::testing::Test {
  testing::TempDir dir;
  testing::CompactionHarness h;
  std::shared_ptr<context::AppCtx> ctx = testing::make_test_ctx(dir.path, h.clock);
  std::shared_ptr<LocalCompaction> service = std::make_shared<LocalCompaction>(h.clock, std::nullopt);
  std::uint64_t generation = 1;

  PrimingFixture() {
    service->attach(ctx);
    // The callback reads generation each time it is called, so a test simulates a reload by
    // changing that field alone.
    service->primer().set_targets([this](std::string) -> boost::asio::awaitable<PrimeTarget> {
      co_return PrimeTarget{generation, h.engine.port(), "launch-key"};
    });
  }
  void settings(bool on_load, bool yields) {
    settings::GuardSettingsPatch patch;
    patch.local_prime_on_model_load = on_load;
    patch.local_prime_yields_to_real_requests = yields;
    (void)ctx->state->set_guard_settings(patch);
  }
  void recur(std::uint64_t fp = 42) {
    service->observe_shape(context::EngineId::LlamaCpp, kModel, fp, kPrimingSystem, kPrimingTools);
    service->observe_shape(context::EngineId::LlamaCpp, kModel, fp, kPrimingSystem, kPrimingTools);
  }
  // Blocks until the priming step has ended, so posts and log lines can be read right after it.
  // Both flags are false because either one alone keeps the primer from sending anything.
  void prime_after_load() { run(service->primer().maybe_prime(kModel, kModel, false, false)); }
  std::vector<log::LogEntry> lines() { return testing::log_with(*ctx, "cache_prime"); }
};

TEST_F(PrimingFixture, ARecurringShapeIsPrimedOncePerLoadWithAOneTokenRequest) {
  settings(true, false);
  recur();
  h.engine.push_script(kJsonReply + "{}");
  prime_after_load();
  auto posts = h.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/v1/chat/completions");
  auto body = json::parse(posts[0].body).value();
  EXPECT_EQ(body["max_tokens"], 1);
  EXPECT_EQ(body["model"], kModel);
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("id_slot"));
  // The synthetic text is the last message and the system prompt the first, so what recurring
  // requests share comes before the part that is unique to priming.
  EXPECT_EQ(
      body["messages"].back()["content"],
      "(Zorvane internal cache-priming request \u2014 a synthetic, internal-only call with no real caller waiting "
      "on the reply.)");
  EXPECT_EQ(body["messages"].front()["role"], "system");
  EXPECT_TRUE(body.contains("tools"));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].status, "ok");
  // The fingerprint is padded to sixteen hex digits: 42 is 2 * 16 + 10, hence 2a at the end.
  EXPECT_EQ(lines()[0].summary,
            "RIZE Viraro \u00b7 tiny-model \u00b7 fp=000000000000002a \u00b7 primed a real, recurring system/tools "
            "prefix ahead of its next real dispatch");

  prime_after_load();  // the same load: nothing left to prime
  EXPECT_EQ(h.posts().size(), 1u);
  EXPECT_EQ(lines().size(), 1u);
  generation = 2;  // a reload primes the same shape again
  prime_after_load();
  EXPECT_EQ(h.posts().size(), 2u);
}

TEST_F(PrimingFixture, NothingIsPrimedWithoutTheSettingForAnMlxModelOrAOneSlotModelAfterAReply) {
  recur();
  h.engine.push_script(kJsonReply + "{}");
  prime_after_load();  // the setting is off by default
  // With the setting on, each of the two calls below is turned away by its own flag and not by the
  // default.
  settings(true, false);
  run(service->primer().maybe_prime(kModel, kModel, true, false));
  run(service->primer().maybe_prime(kModel, kModel, false, true));  // not a catalog model with two slots
  EXPECT_TRUE(h.posts().empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(PrimingFixture, AFailedAttemptIsLoggedAndNotRetriedInTheSameLoad) {
  settings(true, false);
  recur();
  h.engine.push_script("@@status 503\n" + kJsonReply + "{}");
  prime_after_load();
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].status, "warn");
  EXPECT_EQ(lines()[0].summary,
            "RIZE Viraro \u00b7 tiny-model \u00b7 fp=000000000000002a \u00b7 priming attempt skipped/failed: priming "
            "request returned HTTP 503 Service Unavailable");
  // Claiming marked the shape for this load before the outcome was known, so a failure does not
  // free it. generation is still 1, and the post count stays at 1.
  prime_after_load();
  EXPECT_EQ(h.posts().size(), 1u);
}

// Where the admission of the priming request looks for the model's prefill progress, failing as a part may: by
// throwing.
struct UnreadableProgress final : admission::PrefillWitnessSource {
  std::shared_ptr<const stream::PrefillWitness> witness_for(context::EngineId, const std::string&) const override {
    throw std::runtime_error("the engine's progress could not be read");
  }
};

// A step that throws is told by what it threw, never as a stop, and the shape stays marked for the load.
TEST_F(PrimingFixture, AStepThatThrowsIsLoggedWithItsOwnError) {
  settings(true, false);
  recur();
  // Admission consults this source before the request goes out, so the throw ends the step early
  // and the engine receives no post.
  ctx->services.admission->witnesses = std::make_shared<UnreadableProgress>();
  prime_after_load();
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].status, "warn");
  EXPECT_EQ(lines()[0].summary,
            "RIZE Viraro \u00b7 tiny-model \u00b7 fp=000000000000002a \u00b7 priming attempt skipped/failed: priming "
            "step ended with an error inside Zorvane: the engine's progress could not be read");
  EXPECT_TRUE(h.posts().empty());
  prime_after_load();
  EXPECT_EQ(lines().size(), 1u);
}

// Every way a step ends without the engine's answer is told by its cause.
TEST(PrimingStep, AStepWithoutTheEnginesAnswerIsToldByWhatEndedIt) {
  struct Case {
    async::TaskEnd end;
    std::string failure;
  };
  for (const Case& c : std::vector<Case>{
           {async::TaskEnd::threw, "priming step ended with an error inside Zorvane: out of memory"},
           {async::TaskEnd::stopped, "priming step was stopped before the engine's answer arrived"},
           {async::TaskEnd::abandoned,
            "priming step was dropped unfinished \u2014 the gateway stopped running its tasks, as it does when it "
            "shuts down"},
       }) {
    // The error text is handed in for every case but belongs in the message only for threw.
    EXPECT_EQ(unanswered_step_failure(c.end, "out of memory"), c.failure);
  }
}

// An engine that accepts one connection and never answers it.
struct SilentEngine {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which port() reads back.
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::address_v4::loopback(), 0}};
  boost::asio::ip::tcp::socket socket{io};
  std::atomic<bool> accepted = false;
  // The thread starts in its member initializer and uses the members above, so it must stay the
  // last one declared.
  std::thread thread{[this] {
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    accepted = !ec;
  }};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  ~SilentEngine() {
    boost::system::error_code ec;
    // Without a connection the thread still sits in the blocking accept; connecting to the
    // acceptor releases it so that join can return. The socket is closed after join because the
    // thread uses it until then.
    if (!accepted) {
      boost::asio::ip::tcp::socket poke(io);
      poke.connect(acceptor.local_endpoint(), ec);
    }
    thread.join();
    socket.close(ec);
  }
};

TEST_F(PrimingFixture, ARealRequestQueueingMakesPrimingYieldAtTheNextCheck) {
  settings(true, true);
  recur();
  SilentEngine silent;
  // Replaces the fixture's target with an engine that never replies, which keeps the permit held
  // until priming gives way.
  service->primer().set_targets([&](std::string) -> boost::asio::awaitable<PrimeTarget> {
    co_return PrimeTarget{generation, silent.port(), "launch-key"};
  });
  std::atomic<bool> primed = false;
  std::thread priming([&] {
    prime_after_load();
    primed = true;
  });
  auto& admission = ctx->services.admission->admission;
  wait_until([&] { return silent.accepted && admission.in_flight_count(kModel) == 1; }, std::chrono::seconds(20));
  ASSERT_EQ(admission.in_flight_count(kModel), 1u) << "the priming request holds the model's permit";
  std::optional<admission::AdmissionResult> real;
  std::thread waiter([&] {
    // The model's only permit is taken, so this call queues, and that queue is the signal priming
    // checks for.
    real = run(admission.acquire_with_witness(
        *ctx->log, kModel, 1, {std::chrono::seconds(30), std::chrono::seconds(30)}, nullptr, admission::QueueLine{}));
  });
  wait_until([&] { return admission.waiting_count(kModel) != 0; }, std::chrono::seconds(20));
  ASSERT_EQ(admission.waiting_count(kModel), 1u);
  // The check comes every interval: step the clock until priming has seen the queue (its check may not be armed
  // yet when the first step comes), well inside the real request's 30 s wait.
  for (int i = 0; i < 40 && !primed; ++i) {
    // primed ends the loop early; otherwise 40 waits of 500 ms give up after 20 s.
    h.clock->advance(kPrimingYieldCheck);
    wait_until([&] { return primed.load(); }, std::chrono::milliseconds(500));
  }
  priming.join();
  waiter.join();
  ASSERT_TRUE(real.has_value());
  EXPECT_TRUE(std::holds_alternative<async::AdmissionPermit>(*real)) << "the real request got the permit";
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].summary,
            "RIZE Viraro \u00b7 tiny-model \u00b7 fp=000000000000002a \u00b7 priming attempt skipped/failed: priming "
            "yielded the admission permit \u2014 a real request started queueing for tiny-model. llama.cpp keeps the "
            "partial KV, so the prefill done so far is not wasted");
}

TEST_F(PrimingFixture, ARecurringShapeIsRememberedAcrossARestart) {
  recur(7);
  auto remembered = ctx->state->recurring_invariant_prefixes();
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered[0], (state::RecurringPrefix{"llama_cpp", kModel, 7}));
  // A new process: the state file is read again and the shape seeded, claimable after one observation.
  auto restarted_ctx = testing::make_test_ctx(dir.path, h.clock);
  // The first service and context are still alive here, so the shape has to reach the state file
  // while they run, not at shutdown.
  auto restarted = std::make_shared<LocalCompaction>(h.clock, std::nullopt);
  restarted->attach(restarted_ctx);
  auto entries = restarted->shapes().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fingerprint, 7u);
  // Only engine, model and fingerprint are remembered, so the bodies stay unknown until the shape
  // is observed again.
  EXPECT_FALSE(entries[0].bodies_known);
  restarted->observe_shape(context::EngineId::LlamaCpp, kModel, 7, kPrimingSystem, kPrimingTools);
  EXPECT_TRUE(restarted->shapes().claim_prime_candidate("llama_cpp", kModel, 1));
}

TEST(PrimingBody, EffortOverridesAndEmptyToolLists) {
  PrimeCandidate shape{json::Value("sys"), json::Value::array(), 1};
  auto low = priming_wire_body("m", shape, "low", std::nullopt).value();
  EXPECT_EQ(low["reasoning_effort"], "low");
  // An empty tool list is left out entirely, not sent as an empty array.
  EXPECT_FALSE(low.contains("tools"));
  // The value off becomes a chat template argument instead of an effort level, and without a
  // system prompt the user message stands alone.
  auto off = priming_wire_body("m", PrimeCandidate{std::nullopt, kPrimingTools, 1}, "off", std::nullopt).value();
  EXPECT_EQ(off["chat_template_kwargs"], (json::Value{{"enable_thinking", false}}));
  EXPECT_FALSE(off.contains("reasoning_effort"));
  ASSERT_EQ(off["messages"].size(), 1u);
  EXPECT_EQ(off["messages"][0]["role"], "user");
}

}  // namespace
}  // namespace zv::compaction
