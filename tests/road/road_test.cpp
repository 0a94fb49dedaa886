// The request road's stages on their own, driven by an engine that is not llama-server: the words, address,
// admission and reply case are the engine's, the rest is the road's.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <map>
#include <thread>

#include "admission/admission_services.hpp"
#include "engine/engine_client.hpp"
#include "models/mlx_catalog.hpp"
#include "road/compaction_stage.hpp"
#include "road/dispatch_guards.hpp"
#include "road/engine_send.hpp"
#include "road/grounding_note.hpp"
#include "road/request_shape.hpp"
#include "stream/stream_registry.hpp"
#include "support/catalog_picks.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace zv::road {
namespace {

using engine::PipelineOutcome;

// Directive lines stand ahead of the body and each ends with a newline, so a test can put
// "@@status 400\n" before this prefix and append the raw body after it.
const std::string kJson = "@@content-type application/json\n";

class RoadTest : public ::testing::Test {
 protected:
  // The row's three names all differ, so an assertion shows which one a stage used: the native
  // name is expected in reply contexts and in-flight counts, the Claude alias as the guarded row's
  // asked alias.
  RoadTest() {
    row_.name = "models/some-mlx-dir";
    row_.claude_alias = "claude-some-mlx";
    row_.codex_alias = "some-mlx";
  }

  SendPlan plan(std::uint16_t port) {
    SendPlan p;
    p.engine = context::EngineId::Mlx;
    p.texts = {"mlx", "Engine X"};
    p.row = row_;
    p.asked_alias = row_.claude_alias;
    p.port = port;
    p.target = "/v1/x/chat";
    p.api_key = "launch-key";
    p.body = json::Value{{"model", row_.name}, {"max_tokens", 8u}};
    p.call_key = {row_.name, 1};
    p.call_queue_line = {log::LogCategory::Inference, "queued"};
    p.stream_queue_line = {log::LogCategory::Inference, "queued"};
    return p;
  }

  // Runs the coroutine to its end on the calling thread: run() returns once the loop is out of
  // work, so the local args and the caller's plan outlive the send. If the completion handler
  // never ran, value() throws instead of returning an empty outcome.
  PipelineOutcome send(SendPlan& p, bool stream) {
    request_.stream = stream;
    engine::DispatchArgs args{row_, {}, "asked-name", {}, *ctx_, facts_, request_};
    std::optional<PipelineOutcome> outcome;
    boost::asio::co_spawn(io_, send_to_engine(args, p, client_),
                          [&](std::exception_ptr, PipelineOutcome o) { outcome = std::move(o); });
    // An io_context that has run out of work stays stopped, and without restart() the second send
    // of a test would return from run() at once with no outcome.
    io_.restart();
    io_.run();
    return std::move(outcome).value();
  }

  // First member, last destroyed: an outcome's open engine stream belongs to it.
  boost::asio::io_context io_{1};
  // Members are initialised in declaration order, and ctx_ is built from dir_ and clock_, so both
  // must stay above it.
  testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<context::AppCtx> ctx_ = testing::make_test_ctx(dir_.path, clock_);
  models::Model row_;
  engine::RequestFacts facts_{"an agentic coding tool", {}};
  protocol::AnthropicRequest request_;
  engine::EngineClient client_;
};

TEST_F(RoadTest, TheEngineSuppliesItsAddressKeyAndReplyCase) {
  testing::StandInEngine engine;
  engine.push_script(kJson + R"({"ok":true})");
  auto p = plan(engine.port());
  auto reply = send(p, false);
  ASSERT_TRUE(reply.is<engine::MlxReply>());
  EXPECT_EQ(reply.reply()->body, R"({"ok":true})");
  EXPECT_EQ(reply.reply()->context.served_native_name, row_.name);
  EXPECT_EQ(reply.reply()->context.reply_token_budget, 8u);
  const auto sent = engine.requests().at(0);
  EXPECT_EQ(sent.target, "/v1/x/chat");
  EXPECT_EQ(json::parse(sent.body).value(), p.body);

  // The same plan and engine serve a second request, this time streamed. The outcome is still held
  // while the counts are read, so its permit and its stream registration are live.
  engine.push_script("data: {}\n\ndata: [DONE]\n\n");
  p.stream_permits = 2;
  auto streamed = send(p, true);
  ASSERT_TRUE(streamed.is<engine::MlxStream>());
  EXPECT_TRUE(streamed.stream()->permit.held());
  // Exactly 1 although the earlier reply is still in scope: a finished non-streamed call no longer
  // counts. Admission counts under the row's native name, the stream registry under the name the
  // client asked for.
  EXPECT_EQ(ctx_->services.admission->admission.in_flight_count(row_.name), 1u);
  EXPECT_EQ(ctx_->services.streams->active_count("asked-name"), 1u);
}

TEST_F(RoadTest, FailuresSpeakWithTheEnginesWordsAndItsReadingOfA400) {
  struct Case {
    const char* name;
    std::string script;
    bool with_reading;
    bool refused;
    std::string text;
  };
  // The first and third cases get the same body from the engine; the sole difference is whether
  // the plan carries a reading, which decides between a 413 refusal and a plain engine failure.
  // The second shows that a reading which finds no overflow falls back to the generic text.
  const Case cases[] = {
      {"400 read as overflow", "@@status 400\n" + kJson + R"({"too":"long"})", true, true, "too long: 7 tokens"},
      {"400 not an overflow", "@@status 400\n" + kJson + R"({"other":1})", true, false,
       "Engine X returned 400 Bad Request"},
      {"400 without a reading", "@@status 400\n" + kJson + R"({"too":"long"})", false, false,
       "Engine X returned 400 Bad Request"},
      {"503", "@@status 503\n" + kJson + "{}", false, false, "Engine X returned 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? " streamed" : ""));
      testing::StandInEngine engine;
      engine.push_script(c.script);
      auto p = plan(engine.port());
      if (c.with_reading) {
        // Returning text turns the 400 into a refusal with that text as its message; nullopt
        // leaves it an engine failure.
        p.context_overflow = [](const json::Value& body) -> std::optional<std::string> {
          if (!body.contains("too")) return std::nullopt;
          return "too long: 7 tokens";
        };
      }
      // The context and its log are shared by all the passes of this loop, so the check is on
      // growth: the third send finds 2 lines and must leave 3.
      const auto before = testing::log_with(*ctx_, "inference").size();
      auto outcome = send(p, stream);
      if (c.refused) {
        ASSERT_TRUE(outcome.is<engine::Refused>());
        EXPECT_EQ(outcome.as<engine::Refused>().status, 413);
        EXPECT_EQ(outcome.as<engine::Refused>().message, c.text);
      } else {
        ASSERT_TRUE(outcome.is<engine::EngineFailed>());
        EXPECT_EQ(outcome.as<engine::EngineFailed>().message, c.text);
      }
      const auto lines = testing::log_with(*ctx_, "inference");
      ASSERT_EQ(lines.size(), before + 1);
      // The log lists its newest entry first, so front() is the line this send wrote.
      EXPECT_EQ(lines.front().summary, c.text);
      EXPECT_EQ(lines.front().backend, "mlx");
      // Checked while the outcome is still alive: a failed send must not keep a stream
      // registration or an admission slot.
      EXPECT_EQ(ctx_->services.streams->total_active_count(), 0u);
      EXPECT_EQ(ctx_->services.admission->admission.in_flight_count(row_.name), 0u);
    }
  }
}

// A client that leaves a non-streamed request while the engine's body is still arriving is logged as a disconnect,
// not as a fault of the engine.
TEST_F(RoadTest, AClientThatLeavesWhileTheBodyIsReadIsADisconnect) {
  testing::StandInEngine engine;
  // The gate splits the body: the engine sends the opening part, then holds the rest, which leaves
  // the call in the middle of reading.
  engine.push_script(kJson + "{\"choices\":\n@@gate\n[]}");
  auto p = plan(engine.port());
  request_.stream = false;
  engine::DispatchArgs args{row_, {}, "asked-name", {}, *ctx_, facts_, request_};
  boost::asio::cancellation_signal client_gone;
  std::optional<PipelineOutcome> outcome;
  // The engine call's reads may wait on another executor: the test's loop runs until the outcome is in.
  auto running = boost::asio::make_work_guard(io_);
  // Spawned directly instead of through send(), because the cancellation slot has to be bound to
  // the completion handler for co_spawn to pass the signal on to the coroutine.
  boost::asio::co_spawn(
      io_, send_to_engine(args, p, client_),
      boost::asio::bind_cancellation_slot(client_gone.slot(), [&](std::exception_ptr error, PipelineOutcome o) {
        if (!error) outcome = std::move(o);
        // Drops the work guard; without this run() would never return.
        running.reset();
      }));
  std::thread leaver([&] {
    if (engine.wait_for_gate(1, 30'000)) {
      // A cancellation signal is not thread-safe, so the emit is posted to the loop's thread
      // instead of being called from this one.
      boost::asio::post(io_, [&] { client_gone.emit(boost::asio::cancellation_type::terminal); });
    }
  });
  io_.restart();
  io_.run();
  leaver.join();
  // Opened after the loop has ended, so the rest of the body cannot have arrived before the
  // cancellation and the outcome cannot be a normal reply.
  engine.open_gate();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->is<engine::AbortedBeforeResponse>());
  const auto lines = testing::log_with(*ctx_, "inference");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "disconnected");
  EXPECT_EQ(lines[0].summary, "client disconnected before MLX could finish responding (non-streaming)");
}

TEST_F(RoadTest, GuardsRefuseSupportOnlyRowsAndApplyTheEnginesOwnLimit) {
  settings::GuardSettings settings;
  engine::DispatchArgs refused{
      models::mlx_catalog::model_row(testing::mlx_support_only()), settings, "asked", {}, *ctx_, facts_, request_};
  auto outcome = guard_dispatch(refused, context::EngineId::Mlx);
  ASSERT_TRUE(std::holds_alternative<PipelineOutcome>(outcome));
  EXPECT_EQ(std::get<PipelineOutcome>(outcome).as<engine::Refused>().status, 404);

  // The two limits are far apart on purpose: with 1 for MLX the second dispatch is refused, while
  // under llama's 100 it would pass.
  settings.mlx_dispatch_rate_limit = 1;
  settings.llama_dispatch_rate_limit = 100;
  engine::DispatchArgs args{row_, settings, "asked", {}, *ctx_, facts_, request_};
  auto first = guard_dispatch(args, context::EngineId::Mlx);
  ASSERT_TRUE(std::holds_alternative<GuardedRow>(first));
  EXPECT_EQ(std::get<GuardedRow>(first).row.name, row_.name);
  // The request asked for "asked", yet the guarded row carries the row's own Claude alias.
  EXPECT_EQ(std::get<GuardedRow>(first).asked_alias, row_.claude_alias);
  auto second = guard_dispatch(args, context::EngineId::Mlx);
  ASSERT_TRUE(std::holds_alternative<PipelineOutcome>(second));
  EXPECT_TRUE(std::get<PipelineOutcome>(second).is<engine::RateLimited>());
}

// Anchors the first note of each conversation and records the shapes it was shown.
class AnchoringCompaction final : public context::CompactionServices {
 public:
  void offer_prefix_after_reply(context::AppCtx&, context::EngineId, const std::string&) override {}
  std::pair<std::string, bool> anchor_note(const std::string& conversation, const std::string&,
                                           const std::string& fresh) override {
    // try_emplace keeps an existing note, so the first one wins. The flag means a stale note was
    // replayed: "A" gives {A, false}, "A" again gives {A, false}, and a later "B" gives {A, true}.
    auto [it, fresh_anchor] = anchored.try_emplace(conversation, fresh);
    return {it->second, !fresh_anchor && it->second != fresh};
  }
  void observe_shape(context::EngineId engine, const std::string& model, std::uint64_t,
                     const std::optional<json::Value>&, const std::optional<json::Value>&) override {
    shapes.emplace_back(engine, model);
  }
  std::map<std::string, std::string> anchored;
  std::vector<std::pair<context::EngineId, std::string>> shapes;
};

TEST_F(RoadTest, GroundingAnchorsTheFirstNoteAndLogsTheSkillsNote) {
  auto compaction = std::make_shared<AnchoringCompaction>();
  // Must be in place before ground_request, which reaches the anchor and the shape record through
  // the context's services.
  ctx_->services.compaction = compaction;
  request_.messages.push_back({"user", json::Value("hello")});
  // A tool named "Skill" is declared so that the skills note is logged.
  request_.tools = json::Value::array({json::Value{{"name", "Skill"}}});
  engine::DispatchArgs args{row_, {}, "asked", {}, *ctx_, facts_, request_};
  const DispatchLog log(*ctx_->log, "mlx", row_.name);
  ground_request(args, context::EngineId::Mlx, row_.name, 32768, "conversation-1", log);
  const std::string first = json::dump(json::Value(request_.system.value_or(json::Value())));
  EXPECT_NE(first.find("real context window is 32768 tokens"), std::string::npos);
  const auto skills = testing::log_with(*ctx_, "grounding");
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills.front().detail, std::string(kSkillsNote));

  // The same conversation later, with a window that would change the note: the first bytes are kept.
  protocol::AnthropicRequest again;
  // A separate request is needed because grounding has already written the system note into
  // request_. Message and tools are the same, so the window, 16384 instead of 32768, is what would
  // alter the note.
  again.messages.push_back({"user", json::Value("hello")});
  again.tools = request_.tools;
  engine::DispatchArgs later{row_, {}, "asked", {}, *ctx_, facts_, again};
  ground_request(later, context::EngineId::Mlx, row_.name, 16384, "conversation-1", log);
  EXPECT_EQ(json::dump(json::Value(again.system.value_or(json::Value()))), first);
  const auto lines = testing::log_with(*ctx_, "grounding");
  ASSERT_EQ(lines.size(), 3u);  // newest first: the second skills line, the stale warning, the first skills line
  EXPECT_EQ(lines[1].status, "warn");
  EXPECT_NE(lines[1].summary.find("asked \u2192 models/some-mlx-dir: this conversation's SEG-0 system note"),
            std::string::npos);
  EXPECT_EQ(compaction->shapes.size(), 2u);
  EXPECT_EQ(compaction->shapes.front().first, context::EngineId::Mlx);
}

TEST(RoadShape, EstimatesToolsAndTheCompactionTrigger) {
  // Entries without a name, or with one that is not a string, are skipped, and the rest keep their
  // order.
  const json::Value tools = json::Value::array({json::Value{{"name", "Read"}}, json::Value{{"type", "x"}},
                                                json::Value{{"name", 3}}, json::Value{{"name", "Edit"}}});
  EXPECT_EQ(declared_tool_names(tools), (std::vector<std::string>{"Read", "Edit"}));
  EXPECT_TRUE(has_named_tools(tools));
  EXPECT_FALSE(has_named_tools(json::Value::array({json::Value{{"type", "x"}}})));
  EXPECT_FALSE(has_named_tools(std::nullopt));

  // 32768 with tools and thinking: the threshold is 20992, reached when four times the estimate is.
  EXPECT_EQ(compaction_threshold_tokens(32768, true, true), 20992u);
  // The boundary is inclusive: 4 × 5247 = 20988 stays under 20992, while 4 × 5248 = 20992 reaches
  // it.
  EXPECT_FALSE(needs_compaction(5247, 32768, true, true));
  EXPECT_TRUE(needs_compaction(5248, 32768, true, true));
  // With a window of 8000 even an estimate of 0 triggers compaction, so a true result does not
  // imply a long conversation.
  EXPECT_TRUE(needs_compaction(0, 8000, true, true));
}

}  // namespace
}  // namespace zv::road
