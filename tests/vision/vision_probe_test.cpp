// The vision probe: the coherence rule, and POST "/api/vision/:alias/verify" against a loopback stand-in engine.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "state/app_state.hpp"
#include "support/catalog_picks.hpp"
#include "support/gateway_fixture.hpp"
#include "support/no_vision_engines.hpp"
#include "support/port_block.hpp"
#include "support/stand_in_engine.hpp"
#include "support/wait_until.hpp"
#include "vision/vision_routes.hpp"

namespace zv::testing {
namespace {

namespace asio = boost::asio;

// Pins the rule on literal answers without an engine: surrounding white space is ignored, an empty
// rest fails, refusal wording fails in either letter case, and the length limit is 200.
TEST(VisionCoherence, ShortAnswersWithoutRefusalsCount) {
  struct Case {
    std::string answer;
    bool coherent;
  };
  // The limit applies after trimming: 200 letters between two pairs of spaces make 204 characters
  // and still pass, while 201 bare letters fail. U+00A0 and U+3000 count as white space too. The
  // U+0130 case differs from the refusal above it in its first letter, so a lower-casing step that
  // turned that letter into a plain i would break it.
  for (const Case& c : {Case{"Red", true}, Case{"  RED.\n", true}, Case{"\u00a0blue\u3000", true},
                        Case{"Sorry, I can't see images.", false}, Case{"AS AN AI LANGUAGE MODEL I think red", false},
                        Case{"I can\u2019t see it", true}, Case{"", false}, Case{" \t\n", false},
                        Case{std::string(200, 'r'), true}, Case{std::string(201, 'r'), false},
                        Case{"  " + std::string(200, 'r') + "  ", true}, Case{"No image provided", false},
                        Case{"I DO NOT SEE AN IMAGE", false}, Case{"\u0130 do not see an image", true}}) {
    EXPECT_EQ(vision::is_coherent_answer(c.answer), c.coherent) << c.answer;
  }
}

TEST(VisionProbeRequest, CarriesTheFixedImageAndQuestion) {
  const protocol::AnthropicRequest r = vision::probe_request();
  EXPECT_EQ(r.model, "vision-probe");
  ASSERT_EQ(r.messages.size(), 1u);
  // The comparison is on serialized text, so key order and spacing matter as well as values. The
  // image block comes before the question.
  EXPECT_EQ(
      json::dump(r.messages[0].content),
      R"([{"source":{"data":"iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==",)"
      R"("media_type":"image/png","type":"base64"},"type":"image"},{"text":"What is the dominant color in this )"
      R"(image? Reply with exactly one color word, nothing else.","type":"text"}])");
  EXPECT_FALSE(r.max_tokens || r.system || r.tools || r.thinking || r.temperature || r.stream);
}

// Every model of both engines runs on the stand-in engine.
class StandInVisionEngines final : public vision::VisionEngines {
 public:
  explicit StandInVisionEngines(std::uint16_t port) : port_(port) {}
  // Nothing is awaited and the model argument is ignored, so both engine kinds lead to the same
  // port and key. Which model was asked for shows only in the request the engine records.
  asio::awaitable<Result<vision::EngineEndpoint>> llama_endpoint(std::string) override {
    co_return vision::EngineEndpoint{port_, "launch-key"};
  }
  asio::awaitable<Result<vision::EngineEndpoint>> mlx_endpoint(std::string) override {
    co_return vision::EngineEndpoint{port_, "launch-key"};
  }

 private:
  std::uint16_t port_;
};

class VisionRoute : public GatewayFixture {
 protected:
  void SetUp() override {
    // The engine is a member and therefore already constructed here, so its port is known. The
    // route is queued before the base set-up runs; a gateway that is already up has to be
    // restarted to get other routes, as the unreachable-engine test does.
    extra_routes_.push_back(vision::vision_routes(std::make_shared<StandInVisionEngines>(engine_.port())));
    GatewayFixture::SetUp();
  }
  // Without the key the authorization header is left out altogether, not sent empty. The alias
  // goes into the path unescaped.
  Reply verify(const std::string& alias, bool with_key = true) {
    Headers h;
    if (with_key) h.emplace_back("authorization", "Bearer " + key());
    return send("POST", "/api/vision/" + alias + "/verify", h);
  }
  // Takes JSON text, not a plain string, so callers supply the quotes themselves. Passing null
  // without quotes gives {"choices":[{"message":{"content":null}}]}, which a string parameter
  // could not express.
  static std::string reply_with(std::string_view content_json) {
    return std::string("@@content-type application/json\n") + R"({"choices":[{"message":{"content":)" +
           std::string(content_json) + "}}]}";
  }
  StandInEngine engine_;
  const std::string alias_ = gguf().claude_alias;
  const std::string model_id_ = gguf().id;
};

TEST_F(VisionRoute, EachCompletedCheckIsStoredAndAnswered) {
  // The clock is fixed first so that checked_at_ms can be compared as part of an exact body.
  clock_->set_unix_ms(1'700'000'000'123);
  struct Case {
    std::string script;
    std::string reply;
    std::string log;
  };
  // A refusal, an overlong answer, null content and an empty choices list all share this reply:
  // the engine did respond, so the check completed with a negative verdict and status 200.
  const std::string negative =
      R"({"checked_at_ms":1700000000123,"message":"model responded, but not with a coherent vision-grounded answer",)"
      R"("ok":false})";
  // The cases run in order against one state, so the second also proves that a new verdict
  // replaces the stored one. Its log check reads front() after the first case has logged, which
  // relies on the newest line coming first. An empty log field skips that check.
  for (const Case& c : std::vector<Case>{
           {reply_with(R"(" Red.\n")"), R"({"checked_at_ms":1700000000123,"message":null,"ok":true})",
            "Real vision probe for " + alias_ + ": confirmed working"},
           {reply_with(R"("I'm sorry, I cannot see images.")"), negative,
            "Real vision probe for " + alias_ + ": responded, but not with a coherent vision-grounded answer"},
           {reply_with("\"" + std::string(201, 'r') + "\""), negative, ""},
           {reply_with("null"), negative, ""},
           {"@@content-type application/json\n{\"choices\":[]}", negative, ""},
       }) {
    engine_.push_script(c.script);
    const Reply r = verify(alias_);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, c.reply);
    const auto stored = ctx().state->vision_check_status(alias_);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->ok, c.reply.find("\"ok\":true") != std::string::npos);
    if (!c.log.empty()) {
      EXPECT_EQ(log_lines_with("vision").front().summary, c.log);
    }
  }
  const RecordedRequest sent = engine_.requests().front();
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  // The Anthropic-style probe arrives here converted to a chat completion. The probe leaves
  // max_tokens unset, yet 4096 is sent, so the value is filled in on the way.
  const json::Value body = *json::parse(sent.body);
  EXPECT_EQ(body["model"], model_id_);
  EXPECT_EQ(body["max_tokens"], 4096);
  // Three keys in total means that an extra option such as temperature or a stream flag would fail
  // the test.
  EXPECT_EQ(body.size(), 3u) << sent.body;
  EXPECT_NE(sent.body.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);
}

// A failed request says nothing about the model's vision, so it yields 503 and leaves neither a
// verdict nor a vision log line. The engine's body is quoted inside the error string, hence the
// escaped quotes.
TEST_F(VisionRoute, AnEngineErrorIsNotStored) {
  engine_.push_script("@@status 500\n@@content-type application/json\n{\"error\":\"boom\"}");
  const Reply r = verify(alias_);
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body,
            R"({"error":"couldn't be checked right now: vision probe got a real 500 Internal Server Error back: )"
            R"({\"error\":\"boom\"}"})");
  EXPECT_FALSE(ctx().state->vision_check_status(alias_).has_value());
  EXPECT_TRUE(log_lines_with("vision").empty());
}

TEST_F(VisionRoute, KeyAndAliasAreCheckedFirst) {
  // Both the key and the alias are wrong here; 401 instead of 404 shows that the key is checked
  // first, so a caller without one cannot learn which aliases exist.
  EXPECT_EQ(verify("no-such-model", false).status, 401u);
  EXPECT_EQ(verify(alias_, false).status, 401u);
  const Reply unknown = verify("no-such-model");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"unknown model"})");
  EXPECT_TRUE(engine_.requests().empty());
}

TEST_F(VisionRoute, AStateFileThatRefusesWritesStillAnswersWithAWarning) {
  const auto state_file = dir_.path / "data" / "zorvane-state.json";
  // The file has to go before a directory can take its name. The child directory keeps that
  // directory non-empty, so it can be neither opened for writing nor replaced by renaming a file
  // over it.
  std::filesystem::remove(state_file);
  std::filesystem::create_directories(state_file / "blocker");
  engine_.push_script(reply_with(R"("red")"));
  const Reply r = verify(alias_);
  ASSERT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find(R"("ok":true,"warning":"checked, but couldn't persist result to disk: )"), std::string::npos)
      << r.body;
  // The verdict still reaches the caller with status 200, but the log line moves from the vision
  // category to the state category.
  EXPECT_TRUE(log_lines_with("vision").empty());
  ASSERT_FALSE(log_lines_with("state").empty());
  EXPECT_TRUE(
      log_lines_with("state").front().summary.starts_with("Couldn't persist vision-check result for " + alias_));
}

TEST_F(VisionRoute, AnEngineThatIsGoneIsUnreachable) {
  // A claimed test port nobody listens on: below the ephemeral range, so the connection can neither reach another
  // process's listener nor connect to itself.
  testing::PortBlock block;
  const std::uint16_t closed = block.first;
  extra_routes_.clear();
  // The gateway from SetUp still routes to the live engine, so it is torn down and started again
  // with routes to the closed port. The block stays in scope until the test ends, which keeps the
  // port claimed during the request.
  runtime_.reset();
  extra_routes_.push_back(vision::vision_routes(std::make_shared<StandInVisionEngines>(closed)));
  start();
  const Reply r = verify(alias_);
  EXPECT_EQ(r.status, 503u);
  EXPECT_TRUE(r.body.starts_with(
      R"({"error":"couldn't be checked right now: couldn't reach the local engine for the vision probe: )"))
      << r.body;
}

TEST_F(VisionRoute, AnEngineThatStopsAnsweringIsGivenUpAfterSixtySeconds) {
  // The gate holds the script back between the head and the body, so the probe is left waiting for
  // a body that does not come.
  engine_.push_script("@@content-type application/json\n@@gate\n{\"choices\":[]}");
  Reply reply;
  std::atomic<bool> answered{false};
  // The request blocks until it is answered, so it runs on its own thread while this one moves the
  // clock.
  std::thread client([&] {
    reply = verify(alias_);
    answered = true;
  });
  ASSERT_TRUE(engine_.wait_for_gate(1, 10'000));
  // The probe arms its wait for the body only after the head has arrived, which may be just after a clock step:
  // step again (bounded) until it has given up.
  for (int step = 0; step < 400 && !answered; ++step) {
    clock_->advance(std::chrono::seconds(60));
    wait_until([&] { return answered.load(); }, std::chrono::milliseconds(25));
  }
  // Joining first makes it sound to read reply, which is not atomic. The gate opens only
  // afterwards, so the answer cannot have come from a completed body.
  client.join();
  engine_.open_gate();
  EXPECT_EQ(reply.status, 503u);
  // Either message is accepted, because a clock step may expire the wait for the head or the wait
  // for the body.
  const bool timed_out =
      reply.body.starts_with(
          R"({"error":"couldn't be checked right now: vision probe response body couldn't be read: )") ||
      reply.body.starts_with(
          R"({"error":"couldn't be checked right now: couldn't reach the local engine for the vision probe: )");
  EXPECT_TRUE(timed_out) << reply.body;
  EXPECT_FALSE(ctx().state->vision_check_status(alias_).has_value());
}

// The first built-in MLX model that declares vision and runs without a separate drafter process.
const models::MlxModelSpec& mlx_vision_spec() {
  return mlx_where([](const models::MlxModelSpec& row) {
    return row.vision && !(row.drafter && row.drafter->kind == models::DrafterKind::dflash2);
  });
}

TEST_F(VisionRoute, TheAutomaticCheckStoresItsVerdictOnce) {
  const models::MlxModelSpec& spec = mlx_vision_spec();
  auto engines = std::make_shared<StandInVisionEngines>(engine_.port());
  engine_.push_script(reply_with(R"("red")"));
  vision::verify_after_model_load(started_.ctx, engines, spec);
  std::optional<state::CredentialCheckResult> stored;
  // The call returns without a verdict, so the state is polled. The lambda assigns each result to
  // stored before testing it, which leaves the last one for the checks below.
  wait_until([&] { return (stored = ctx().state->vision_check_status(spec.claude_alias)).has_value(); },
             std::chrono::seconds(10));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->ok);
  EXPECT_EQ(stored->message,
            "checked automatically after load — the model gave a coherent answer about a real test image");
  EXPECT_EQ(json::parse(engine_.requests().front().body)->at("model"), mlx_path(spec));

  vision::verify_after_model_load(started_.ctx, engines, spec);  // a verdict is stored: no second probe
  EXPECT_EQ(engine_.requests().size(), 1u);
}

class VisionRouteNothingRunning : public GatewayFixture {
 protected:
  void SetUp() override {
    extra_routes_.push_back(vision::vision_routes(std::make_shared<testing::NoVisionEngines>()));
    GatewayFixture::SetUp();
  }
};

// The alias is known, so the answer is 503 and not the 404 of an unknown model.
TEST_F(VisionRouteNothingRunning, AModelThatIsNotLoadedCannotBeChecked) {
  const Reply r =
      send("POST", "/api/vision/" + gguf().claude_alias + "/verify", {{"authorization", "Bearer " + key()}});
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body,
            "{\"error\":\"couldn't be checked right now: this model isn't currently running \u2014 load it from the "
            "Local Models panel, then verify\"}");
}

}  // namespace
}  // namespace zv::testing
