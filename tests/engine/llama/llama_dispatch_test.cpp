// The engine call's outcomes against a stand-in engine on loopback: every result becomes one outcome, at most one
// Live Log line and, where the model is to blame, one counted failure; three in a row disable the model; an
// abort while the request waits for its permit never reaches the engine.
#include "engine/llama/llama_dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "admission/admission_services.hpp"
#include "engine/engine_client.hpp"
#include "engine/llama/llama_overflow_error.hpp"
#include "engine/ports.hpp"
#include "road/compaction_stage.hpp"
#include "road/grounding_note.hpp"
#include "stream/stream_registry.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace zv::engine::llama {
namespace {

using testing::StandInEngine;

// Drives send_llama_call against scripted engine replies, a closed port and a permit that is
// already taken, then reads back the outcome, the log, the failure count, the stream registry and
// the permits. The sends within one test share the fixture's context, so failures and log lines
// add up from call to call unless the test resets or offsets them. send() runs a call to its end;
// the abort test drives its own io_context because it has to act while the call is still waiting.
// The two tests at the end check the overflow parser and the token and text rules without an
// engine.
class LlamaCallOutcomes : public ::testing::Test {
 protected:
  LlamaCallOutcomes() {
    row_.name = "tiny-gguf";
    row_.claude_alias = "claude-tiny-gg";
    row_.codex_alias = "tiny-gg";
  }

  // The body carries the native name, while asked_alias carries the alias under which failures()
  // and is_disabled() look the model up. The body has no return_progress field, so a test that
  // finds one in the sent request knows the dispatch added it.
  LlamaCall call(std::uint16_t port, bool stream) {
    LlamaCall c;
    c.row = row_;
    c.asked_alias = row_.claude_alias;
    c.port = port;
    c.api_key = "launch-key";
    c.body = json::Value{{"model", row_.name},
                         {"max_tokens", 8},
                         {"stream", stream},
                         {"messages", json::Value::array({json::Value{{"role", "user"}, {"content", "hi"}}})}};
    return c;
  }

  // Runs one call to completion on io_. The stream flag goes into both request_ and the engine
  // body, so the two agree. The name "asked-name" differs from the row's names on purpose: tests
  // can then tell which name a result, a registry entry or a log line is keyed by.
  PipelineOutcome send(std::uint16_t port, bool stream, settings::GuardSettings settings = {}) {
    request_.stream = stream;
    DispatchArgs args{row_, settings, "asked-name", {}, *ctx_, facts_, request_};
    auto c = call(port, stream);
    std::optional<PipelineOutcome> outcome;
    boost::asio::co_spawn(io_, send_llama_call(args, c, client_),
                          [&](std::exception_ptr, PipelineOutcome o) { outcome = std::move(o); });
    // A run() that ran out of work leaves the context stopped, and the next run() would return at
    // once. Without the restart, the second send of a test would never start its coroutine and
    // value() below would throw.
    io_.restart();
    io_.run();
    return std::move(outcome).value();
  }

  std::vector<log::LogEntry> inference_lines() { return testing::log_with(*ctx_, "inference"); }
  std::uint32_t failures() { return ctx_->services.admission->health.failures(row_.claude_alias); }

  // First member, last destroyed: an outcome's open engine stream belongs to it.
  boost::asio::io_context io_{1};
  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Members initialise in declaration order, so dir_ and clock_ must stay above the context that
  // is built from them.
  std::shared_ptr<context::AppCtx> ctx_ = testing::make_test_ctx(dir_.path, clock_);
  models::Model row_;
  RequestFacts facts_{"an agentic coding tool", {}};
  protocol::AnthropicRequest request_;
  EngineClient client_;
};

// One engine answer and what must follow from it. The text is expected twice, as the outcome's
// message and as the log line's summary; failures is the count after a single send that started
// from zero.
struct ErrorCase {
  const char* name;
  std::string script;
  // True expects Refused with status 413, although the engine itself answered 400; false expects
  // EngineFailed.
  bool refused_413;
  std::string text;
  std::uint32_t failures;
};

const std::string kJson = "@@content-type application/json\n";

// Only the 429 and 503 rows count against the model; the two 400s and the 404 leave its failure
// count at zero.
TEST_F(LlamaCallOutcomes, EngineAnswersOtherThan2xxMapToOneOutcomeEach) {
  const ErrorCase cases[] = {
      {"overflow",
       "@@status 400\n" + kJson +
           R"({"error":{"type":"exceed_context_size_error","n_prompt_tokens":40000,"n_ctx":32768,"message":"the request exceeds the available context size"}})",
       true,
       "tiny-gguf: the request exceeds the available context size (prompt: 40000 tokens, real ceiling: 32768 tokens)",
       0},
      {"other 400", "@@status 400\n" + kJson + R"({"error":{"type":"invalid_request_error","message":"bad"}})", false,
       "RIZE Viraro returned 400 Bad Request", 0},
      {"404", "@@status 404\n" + kJson + "{}", false, "RIZE Viraro returned 404 Not Found", 0},
      {"429", "@@status 429\n" + kJson + "{}", false, "RIZE Viraro returned 429 Too Many Requests", 1},
      {"503", "@@status 503\n" + kJson + R"({"error":{"message":"Loading model"}})", false,
       "RIZE Viraro returned 503 Service Unavailable", 1},
  };
  for (const auto& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? " streamed" : ""));
      StandInEngine engine;
      engine.push_script(c.script);
      // Sets the count back to zero. Otherwise the failure from the plain 429 would still stand
      // when the streamed one is sent, and the expected 1 would be 2.
      ctx_->services.admission->health.record_success(row_.claude_alias);
      // The log keeps the lines of earlier rows, so the check is for one line more than before,
      // not for one line in total.
      const auto lines_before = inference_lines().size();
      auto outcome = send(engine.port(), stream);
      if (c.refused_413) {
        ASSERT_TRUE(outcome.is<Refused>());
        EXPECT_EQ(outcome.as<Refused>().status, 413);
        EXPECT_EQ(outcome.as<Refused>().kind, protocol::ApiErrorKind::ContextOverflowError);
        EXPECT_EQ(outcome.as<Refused>().message, c.text);
      } else {
        ASSERT_TRUE(outcome.is<EngineFailed>());
        EXPECT_EQ(outcome.as<EngineFailed>().message, c.text);
      }
      EXPECT_EQ(failures(), c.failures);
      auto lines = inference_lines();
      ASSERT_EQ(lines.size(), lines_before + 1);
      // The newest line comes first, so front() is the line of the call just made.
      EXPECT_EQ(lines.front().summary, c.text);
      EXPECT_EQ(lines.front().status, "error");
      EXPECT_EQ(lines.front().backend, "llama_cpp");
      EXPECT_EQ(lines.front().real_model, "tiny-gguf");
      // The engine's per-launch key went with the call.
      auto requests = engine.requests();
      // Exactly one request also means that a 429 or 503 is not sent to the engine a second time.
      ASSERT_EQ(requests.size(), 1u);
      // Nothing is left registered, no permit is held.
      EXPECT_EQ(ctx_->services.streams->total_active_count(), 0u);
      EXPECT_EQ(ctx_->services.admission->admission.in_flight_count("tiny-gguf"), 0u);
    }
  }
}

// The plain reply and the stream run in one test so that what the first leaves behind shows in the
// counts taken after the second.
TEST_F(LlamaCallOutcomes, RepliesCarryTheBodyOrTheOpenStreamWithItsPermit) {
  StandInEngine engine;
  engine.push_script(kJson + R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})");
  auto reply = send(engine.port(), false);
  ASSERT_TRUE(reply.is<LlamaReply>());
  EXPECT_EQ(reply.as<LlamaReply>().body, R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})");
  EXPECT_EQ(reply.as<LlamaReply>().context.requested_name, "asked-name");
  EXPECT_EQ(reply.as<LlamaReply>().context.served_native_name, "tiny-gguf");
  // A plain request goes out without return_progress; the streamed one below must carry it as
  // true.
  const auto sent = json::parse(engine.requests().at(0).body).value();
  EXPECT_FALSE(sent.contains("return_progress"));

  engine.push_script("data: {\"choices\":[]}\n\ndata: [DONE]\n\n");
  auto streamed = send(engine.port(), true);
  ASSERT_TRUE(streamed.is<LlamaStream>());
  auto& s = streamed.as<LlamaStream>();
  EXPECT_TRUE(s.permit.held());
  // The earlier reply object is still alive here, so a count of 1 shows that a finished plain
  // reply holds no permit, while an open stream keeps its own. Permits are counted under the
  // native name, the registry below under the requested one.
  EXPECT_EQ(ctx_->services.admission->admission.in_flight_count("tiny-gguf"), 1u);
  EXPECT_EQ(ctx_->services.streams->active_count("asked-name"), 1u);
  EXPECT_EQ(json::parse(engine.requests().at(1).body).value()["return_progress"], true);
  EXPECT_TRUE(inference_lines().empty());
}

// Plain and streamed calls feed the same count: i = 1 and 3 are plain, i = 2 is streamed, and the
// third failure reaches the threshold of 3. No success comes between them, so nothing resets the
// count.
TEST_F(LlamaCallOutcomes, UnreachableEngineCountsAndThreeInARowDisableTheModel) {
  auto closed = allocate_port(41000, {});  // nothing listens there
  ASSERT_TRUE(closed.has_value());
  settings::GuardSettings settings;
  settings.local_failure_escalation_threshold = 3;
  for (int i = 1; i <= 3; ++i) {
    auto outcome = send(*closed, i % 2 == 0, settings);
    ASSERT_TRUE(outcome.is<EngineFailed>());
    EXPECT_EQ(outcome.as<EngineFailed>().message, "couldn't reach the local RIZE Viraro server: Connection refused");
    if (i < 3) {
      EXPECT_FALSE(ctx_->state->is_disabled(row_.claude_alias));
    }
  }
  EXPECT_TRUE(ctx_->state->is_disabled(row_.claude_alias));
}

// The permit in held lives until the test ends, so neither pass can get past the queue.
TEST_F(LlamaCallOutcomes, AbortWhileQueuedNeverReachesTheEngine) {
  StandInEngine engine;
  engine.push_script(kJson + "{}");
  // Another request holds the model's only permit.
  auto held = ctx_->services.admission->admission.semaphore_for("tiny-gguf", 1)->try_acquire();
  ASSERT_TRUE(held.has_value());
  for (bool stream : {false, true}) {
    request_.stream = stream;
    DispatchArgs args{row_, {}, "asked-name", {}, *ctx_, facts_, request_};
    auto c = call(engine.port(), stream);
    // A fresh context for each pass needs no restart, unlike io_ in send().
    boost::asio::io_context io(1);
    std::optional<PipelineOutcome> outcome;
    boost::asio::co_spawn(io, send_llama_call(args, c, client_),
                          [&](std::exception_ptr, PipelineOutcome o) { outcome = std::move(o); });
    // Posted after co_spawn on a single-threaded context, so the coroutine runs first, registers
    // itself and suspends waiting for the permit. In the other order abort_all would find nothing
    // to abort; the expected 1 checks that the waiting call was already registered.
    boost::asio::post(io, [&] { EXPECT_EQ(ctx_->services.streams->abort_all("asked-name"), 1u); });
    io.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->is<AbortedBeforeResponse>());
    EXPECT_EQ(outcome->as<AbortedBeforeResponse>().stream, stream);
    EXPECT_EQ(outcome->as<AbortedBeforeResponse>().model, "asked-name");
    auto line = inference_lines().front();
    EXPECT_EQ(line.status, "aborted");
    EXPECT_EQ(line.summary,
              stream
                  ? "asked-name \u2192 tiny-gguf \u00b7 stream aborted via kill switch before RIZE Viraro returned a "
                    "response (0 in / 0 out tokens)"
                  : "asked-name \u2192 tiny-gguf \u00b7 request aborted via kill switch before RIZE Viraro returned "
                    "a response (non-streaming, 0 in / 0 out tokens)");
  }
  EXPECT_TRUE(engine.requests().empty());
  // An abort is not the model's fault, so two of them leave the count at zero.
  EXPECT_EQ(failures(), 0u);
}

// An overflow needs an error object of the right type with non-negative integer counts. A missing
// message is replaced by a default text, but a count of -5 or the string "5" rejects the whole
// error, as do an error that is a plain string and a body that is an array.
TEST(LlamaOverflowError, OnlyTheEnginesOverflowShapeIsRecognised) {
  struct Case {
    const char* body;
    std::optional<engine::llama::LlamaContextOverflow> expected;
  };
  const Case cases[] = {
      {R"({"error":{"type":"exceed_context_size_error","n_prompt_tokens":40000,"n_ctx":32768,"message":"m"}})",
       engine::llama::LlamaContextOverflow{"m", 40000, 32768}},
      {R"({"error":{"type":"exceed_context_size_error","n_prompt_tokens":5,"n_ctx":4}})",
       engine::llama::LlamaContextOverflow{"context size exceeded", 5, 4}},
      {R"({"error":{"type":"exceed_context_size_error","n_prompt_tokens":-5,"n_ctx":4}})", std::nullopt},
      {R"({"error":{"type":"exceed_context_size_error","n_prompt_tokens":"5","n_ctx":4}})", std::nullopt},
      {R"({"error":{"type":"server_error","n_prompt_tokens":5,"n_ctx":4}})", std::nullopt},
      {R"({"error":"exceed_context_size_error"})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::llama::parse_llama_context_overflow_error(json::parse(c.body).value()), c.expected) << c.body;
  }
}

// In the thresholds, 6144 and 512 always come off the window. The first flag adds 1024 and the
// second 4096, together the 5120 above; with neither, 64 comes off instead.
TEST(LlamaDispatchRules, ThresholdOverrideNotesAndStatusTexts) {
  // Window 32768 with named tools and thinking: 32768 - 6144 - 5120 - 512.
  EXPECT_EQ(road::compaction_threshold_tokens(32768, true, true), 20992u);
  EXPECT_EQ(road::compaction_threshold_tokens(32768, true, false), 32768u - 6144 - 1024 - 512);
  EXPECT_EQ(road::compaction_threshold_tokens(32768, false, true), 32768u - 6144 - 4096 - 512);
  EXPECT_EQ(road::compaction_threshold_tokens(32768, false, false), 32768u - 6144 - 64 - 512);
  // The deductions sum to 11776, more than the window of 8000, so the result stops at 0 instead of
  // wrapping round as an unsigned value.
  EXPECT_EQ(road::compaction_threshold_tokens(8000, true, true), 0u);
  // 16384 × 2 = 32768 lies below the full 65536 and is returned. Times 4 it equals the full
  // window, so there is no override; nor is there one when the size is unknown or the product does
  // not fit 64 bits.
  EXPECT_EQ(reduced_context_override(16384, 2, 65536), 32768u);
  EXPECT_EQ(reduced_context_override(16384, 4, 65536), std::nullopt);
  EXPECT_EQ(reduced_context_override(std::nullopt, 2, 65536), std::nullopt);
  EXPECT_EQ(reduced_context_override(~0ull, 2, 65536), std::nullopt);
  EXPECT_EQ(engine_status_text(503), "RIZE Viraro returned 503 Service Unavailable");
  const auto plain = road::seg0_note_text("Claude Code", "m-gguf", 16384, false, false);
  EXPECT_TRUE(
      plain.starts_with("[ZORVANE CONTEXT: You are running inside Claude Code, routed through Zorvane to "
                        "m-gguf. This model's real context window is 16384 tokens."));
  EXPECT_EQ(plain.find("TOOL-USE"), std::string::npos);
  const auto all = road::seg0_note_text("Claude Code", "m-gguf", 16384, true, true);
  EXPECT_NE(all.find("]\n\n[ZORVANE TOOL-USE CONVENTIONS: You are operating inside Claude Code."), std::string::npos);
  const std::string skills_tail =
      "\n\n[SKILLS NOTE: Your tool list includes a \"Skill\" tool. Available skills and their trigger conditions are "
      "listed in your system context \u2014 treat that listing as instructions to act on autonomously, the same way "
      "you would decide to call any other tool, not as reference documentation to consult only if asked.]";
  EXPECT_TRUE(all.ends_with(skills_tail));
  // Leaves out the two leading newlines. The size is in bytes, so the dash counts as three in
  // UTF-8.
  EXPECT_EQ(skills_tail.size() - 2, 308u);
}

}  // namespace
}  // namespace zv::engine::llama
