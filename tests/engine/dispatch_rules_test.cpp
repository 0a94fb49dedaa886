// The rules every engine dispatch applies: support-only models are refused, image requests are rerouted to a
// model that can see or lose their images, and a separate-process drafter masks vision.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/support_only.hpp"
#include "engine/vision_reroute.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "prompt/token_estimate.hpp"
#include "support/catalog_picks.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

using namespace zv::engine;

namespace zv::testing {
namespace {

// The ASSERT inside leaves only this helper, not the calling test, so after a wrong outcome the
// caller still runs its remaining checks.
void expect_refused(const PipelineOutcome& o, std::uint16_t status, protocol::ApiErrorKind kind,
                    const std::string& message) {
  // Must come before the as<Refused>() reads below, which make sense only once the outcome is
  // known to hold a refusal. The tag in the failure text tells which other outcome came back.
  ASSERT_TRUE(o.is<Refused>()) << "tag " << int(o.tag());
  EXPECT_EQ(o.as<Refused>().status, status);
  EXPECT_EQ(o.as<Refused>().kind, kind);
  EXPECT_EQ(o.as<Refused>().message, message);
}

// gtest builds a new fixture for each test, so every test starts with its own directory, clock and
// context. The checks on log positions and counts below rely on this; within one test, though, all
// table cases share the same context and its log.
class DispatchRules : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Declared last because its initializer reads dir_ and clock_, and members are initialized in
  // declaration order. Destruction runs in reverse, so this reference to the context is released
  // before the temporary directory goes.
  std::shared_ptr<context::AppCtx> ctx_ = make_test_ctx(dir_.path, clock_);
};

// ------------------------------------------------------------------------------------------------ support-only

TEST_F(DispatchRules, SupportOnlyRowIsRefusedWithItsNativeName) {
  models::Model row = models::mlx_catalog::model_row(mlx_support_only());
  auto refusal = refuse_if_support_only_dispatched_directly(*ctx_, row, "asked-name", context::EngineId::Mlx);
  ASSERT_TRUE(refusal.has_value());
  expect_refused(*refusal, 404, protocol::ApiErrorKind::NotFoundError,
                 "'" + row.name +
                     "' is a vision-support model. Zorvane uses it automatically, on its own, to answer images for a "
                     "model that can't see them \u2014 it isn't meant to be chosen as a chat or coding model, and it "
                     "won't behave like one. Pick a general model instead; images will still work.");
  // A refusal also leaves a line in the inference log. The two names differ on purpose: the
  // caller's message carries the row's own name, while the log keeps the name that was passed in,
  // "asked-name".
  const auto line = log_with(*ctx_, "inference").at(0);
  EXPECT_EQ(line.backend, "mlx");
  EXPECT_EQ(line.real_model, "asked-name");
  // A general catalog model yields no refusal, which shows that the check depends on the row and
  // not on the engine or the asked name.
  EXPECT_FALSE(refuse_if_support_only_dispatched_directly(*ctx_, models::mlx_catalog::model_row(mlx()), "x",
                                                          context::EngineId::Mlx)
                   .has_value());
}

// ------------------------------------------------------------------------------------------------ vision

json::Value image_block() {
  return json::Value{{"type", "image"},
                     {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "AA=="}}}};
}

// By default the image sits in the last user turn and so counts as new. With image_in_older_turn,
// an assistant answer and a text-only user turn follow it, so the request still contains an image
// but brings no new one.
protocol::AnthropicRequest image_request(bool image_in_older_turn = false) {
  protocol::AnthropicRequest r;
  r.model = "asked";
  r.system = json::Value("be brief");
  json::Value content = json::Value::array({json::Value{{"type", "text"}, {"text", "look"}}, image_block()});
  r.messages.push_back({"user", content});
  if (image_in_older_turn) {
    r.messages.push_back({"assistant", json::Value("seen")});
    r.messages.push_back({"user", json::Value("and now?")});
  }
  return r;
}

// Sets only the fields these tests vary and leaves the rest of the Model at its defaults. The
// vision text is one of "yes", "no" or "unverified" throughout this file.
models::Model row(std::string name, std::string alias, std::string vision,
                  models::ModelRole role = models::ModelRole::primary) {
  models::Model m;
  m.name = std::move(name);
  m.claude_alias = std::move(alias);
  m.vision = std::move(vision);
  m.role = role;
  return m;
}

// Each case isolates one rule of the ranking. In the first, both candidates are "unverified" in
// their rows and "a" is listed first, yet "b" wins because a passed check is stored for it;
// without that check the third case gives "a".
TEST_F(DispatchRules, VisionRerouteChoosesVerifiedThenSupportOnlyThenEarlier) {
  const models::Model blind = row("blind", "claude-blind", "no");
  struct Case {
    std::string what;
    std::vector<models::Model> candidates;
    std::vector<std::string> verified;
    std::string chosen;
  } cases[] = {
      {"second verified wins",
       {row("a", "claude-a", "unverified"), row("b", "claude-b", "unverified")},
       {"claude-b"},
       "b"},
      {"support-only wins a tie",
       {row("a", "claude-a", "unverified"), row("s", "claude-s", "unverified", models::ModelRole::support_only)},
       {},
       "s"},
      {"earlier wins a full tie", {row("a", "claude-a", "unverified"), row("b", "claude-b", "unverified")}, {}, "a"},
      {"itself and blind ones are skipped", {blind, row("c", "claude-c", "no"), row("d", "claude-d", "yes")}, {}, "d"},
  };
  for (const auto& c : cases) {
    for (const auto& alias : c.verified) {
      // The check result is stored under the model's alias, not its name, so "claude-b" is what
      // lifts the candidate named "b".
      ASSERT_TRUE(
          ctx_->state->set_vision_check_status(alias, state::CredentialCheckResult{1, true, std::nullopt}).ok());
    }
    protocol::AnthropicRequest request = image_request();
    VisionEventTracker events;
    models::Model chosen =
        apply_vision_reroute(*ctx_, events, blind, c.candidates, "asked", context::EngineId::LlamaCpp, request);
    EXPECT_EQ(chosen.name, c.chosen) << c.what;
    // Guards the dereferences below: reading through an empty optional would be undefined
    // behaviour, so the test has to end here if no event was recorded.
    ASSERT_TRUE(events.latest().has_value());
    EXPECT_EQ(events.latest()->outcome, VisionEvent::Outcome::RoutedTo);
    EXPECT_EQ(events.latest()->routed_to, c.chosen);
    EXPECT_TRUE(prompt::request_has_new_images(request)) << "a reroute keeps the image";
    // The state outlives the round. If "claude-b" stayed verified, the third case, which has the
    // same two candidates and expects "a" by list order, would choose "b" instead.
    for (const auto& alias : c.verified) (void)ctx_->state->clear_vision_check_status(alias);
  }
  // The log lists the newest line first, so back() is the line written by the first case, the one
  // where the verified "b" was chosen.
  const auto line = log_with(*ctx_, "vision").back();
  EXPECT_EQ(line.summary, "Image sent to blind (no vision) \u2014 rerouted to b (vision verified)");
  EXPECT_EQ(line.backend, "llama_cpp");
  EXPECT_EQ(line.detail,
            "[ZORVANE VISION NOTE: this request included an image, but the configured model for this alias (blind) "
            "doesn't support vision, so it was rerouted to a different underlying model (b) for this turn.]");
}

// Candidates that belong to the other engine's catalog are passed over, even when they could see
// the image. A name that the test treats as unknown to the catalogs remains eligible.
TEST_F(DispatchRules, VisionRerouteStaysOnItsEngine) {
  const models::Model gguf_blind = row(gguf().id, gguf().claude_alias, "no");
  const models::Model mlx_seeing = row(mlx_path(mlx()), mlx().claude_alias, "unverified");
  const models::Model gguf_seeing =
      row(models::LLAMA_CATALOG[1].id, models::LLAMA_CATALOG[1].claude_alias, "unverified");
  const models::Model unknown_seeing = row("elsewhere", "claude-elsewhere", "unverified");
  struct Case {
    context::EngineId engine;
    models::Model model;
    std::vector<models::Model> candidates;
    std::string chosen;
  } cases[] = {
      {context::EngineId::LlamaCpp, gguf_blind, {mlx_seeing, unknown_seeing}, "elsewhere"},
      {context::EngineId::LlamaCpp, gguf_blind, {mlx_seeing}, gguf().id},  // dropped
      {context::EngineId::Mlx,
       row(mlx_path(models::MLX_CATALOG[2]), models::MLX_CATALOG[2].claude_alias, "no"),
       {gguf_seeing, mlx_seeing},
       mlx_path(mlx())},
  };
  // In the second case the only candidate is an MLX model, so the llama.cpp request ends as if the
  // list were empty and the blind model's own name comes back. In the third, the GGUF candidate
  // stands first but is skipped, and the MLX one behind it is chosen.
  for (const auto& c : cases) {
    protocol::AnthropicRequest request = image_request();
    VisionEventTracker events;
    EXPECT_EQ(apply_vision_reroute(*ctx_, events, c.model, c.candidates, "asked", c.engine, request).name, c.chosen);
  }
}

TEST_F(DispatchRules, NoVisionCandidateDropsImagesWithANote) {
  protocol::AnthropicRequest request = image_request();
  // An image inside a tool result goes too.
  request.messages.push_back({"assistant", json::Value::array({json::Value{
                                               {"type", "tool_use"}, {"id", "t1"}, {"name", "shot"}, {"input", {}}}})});
  // This image lies one level deeper, in the content of a tool_result block, so removal that
  // looked only at the top-level blocks of a message would miss it. Adding these turns also moves
  // the first image into an older turn, and it has to go as well.
  request.messages.push_back(
      {"user",
       json::Value::array({json::Value{
           {"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", json::Value::array({image_block()})}}})});
  VisionEventTracker events;
  models::Model served = apply_vision_reroute(*ctx_, events, row("blind", "claude-blind", "no"), {}, "asked",
                                              context::EngineId::Mlx, request);
  EXPECT_EQ(served.name, "blind");
  EXPECT_EQ(events.latest()->outcome, VisionEvent::Outcome::Dropped);
  const std::string note =
      "[ZORVANE VISION NOTE: this request included an image, but the configured model for this alias (blind) doesn't "
      "support vision and no vision-capable model was reachable, so the image was removed from this request for this "
      "turn.]";
  // System prompt and messages are joined so that the search covers the whole conversation. The
  // note may stand in either place; the test does not fix which. Dereferencing system relies on
  // image_request having set it.
  const std::string everything =
      json::dump(json::Value(*request.system)) + protocol::messages_to_bytes(request.messages);
  // The quotes are part of the search: they match the type value of an image block but not the
  // plain word image, which the inserted note itself contains.
  EXPECT_EQ(everything.find("\"image\""), std::string::npos) << everything;
  EXPECT_NE(everything.find("no vision-capable model was reachable"), std::string::npos) << everything;
  const auto line = log_with(*ctx_, "vision").at(0);
  EXPECT_EQ(line.summary, "Image sent to blind (no vision) \u2014 no vision-capable model reachable, image dropped");
  EXPECT_EQ(line.detail, note);
}

// A model that has vision but cannot use it for this turn's images is not called a model without vision.
TEST_F(DispatchRules, AVisionUnavailableThisTurnIsNamedSo) {
  // The row says "no" here just as for a truly blind model. Only the VisionLack argument passed
  // below changes the wording from "no vision" to "vision unavailable this turn"; rerouting and
  // dropping work as before.
  struct Case {
    std::vector<models::Model> candidates;
    std::string summary;
  } cases[] = {
      {{row("v", "claude-v", "unverified")},
       "Image sent to drafted (vision unavailable this turn) \u2014 rerouted to v (vision unverified, best available)"},
      {{},
       "Image sent to drafted (vision unavailable this turn) \u2014 no vision-capable model reachable, image dropped"},
  };
  for (const auto& c : cases) {
    protocol::AnthropicRequest request = image_request();
    VisionEventTracker events;
    (void)apply_vision_reroute(*ctx_, events, row("drafted", "claude-drafted", "no"), c.candidates, "asked",
                               context::EngineId::Mlx, request, VisionLack::unavailable_this_turn);
    // Both rounds write to the same log, so front(), the newest line, is the one that belongs to
    // the current case.
    EXPECT_EQ(log_with(*ctx_, "vision").front().summary, c.summary);
  }
}

// A candidate that could take over is offered in every case, so staying on "m" is a decision and
// not a lack of choice. In the first case even a model without vision keeps the request, because
// its latest turn has no image.
TEST_F(DispatchRules, VisionRerouteLeavesOtherRequestsAlone) {
  struct Case {
    std::string what;
    bool older_image;
    std::string vision;
    bool logged;
  } cases[] = {
      {"image only in an older turn", true, "no", false},
      {"confirmed vision", false, "yes", false},
      {"unverified vision", false, "unverified", true},
  };
  for (const auto& c : cases) {
    protocol::AnthropicRequest request = image_request(c.older_image);
    // Comparing the serialized messages before and after catches any rewrite, be it a removed
    // image or an added note.
    const std::string before = protocol::messages_to_bytes(request.messages);
    VisionEventTracker events;
    models::Model served =
        apply_vision_reroute(*ctx_, events, row("m", "claude-m", c.vision), {row("v", "claude-v", "unverified")},
                             "asked", context::EngineId::Mlx, request);
    EXPECT_EQ(served.name, "m") << c.what;
    EXPECT_EQ(messages_to_bytes(request.messages), before) << c.what;
    // Only unverified vision records an event, as the answer may turn out wrong; the tracker is
    // new in each round, so an event cannot come from an earlier case.
    EXPECT_EQ(events.latest().has_value(), c.logged) << c.what;
  }
  const auto lines = log_with(*ctx_, "vision");
  // One line for three cases proves that the other two logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].summary,
            "Image sent to m \u2014 vision unverified (self-reported, not independently confirmed), proceeding");
}

TEST_F(DispatchRules, SeparateProcessDrafterMasksVision) {
  const auto& drafted = mlx_where(
      [](const models::MlxModelSpec& s) { return s.drafter && s.drafter->kind == models::DrafterKind::dflash2; });
  struct Case {
    // Three states: false and true describe a running instance, while an empty value means none is
    // running and the speculative setting decides. The second case shows the order of the two: the
    // setting is on, but an instance already serving without its drafter keeps its vision.
    std::optional<bool> drafter_less;
    bool speculative;
    std::string vision;
  } cases[] = {
      {false, true, "no"},         // serving with its drafter
      {true, true, "unverified"},  // serving without it
      {std::nullopt, true, "no"},  // not running, would start with it
      {std::nullopt, false, "unverified"},
  };
  for (const auto& c : cases) {
    settings::GuardSettingsPatch patch;
    patch.mlx_speculative = c.speculative;
    ASSERT_TRUE(ctx_->state->set_guard_settings(patch).accepted());
    // Built anew in each round because masking overwrites the row's vision in place; a reused row
    // would still read "no" in the next case.
    models::Model r = row(mlx_path(drafted), drafted.claude_alias, "unverified");
    // The return value tells whether the row was masked, and it has to agree with the change made
    // to the row itself, checked next.
    EXPECT_EQ(mask_vision_for_separate_process_drafter(*ctx_, r, c.drafter_less), c.vision == "no");
    EXPECT_EQ(r.vision, c.vision);
  }
  EXPECT_EQ(log_with(*ctx_, "vision").at(0).summary,
            mlx_path(drafted) +
                "'s currently-resident instance runs via a separate drafter process that can't serve multimodal "
                "content \u2014 treating this dispatch as vision:\"no\" for rerouting, regardless of its catalog "
                "capability claim");
}

}  // namespace
}  // namespace zv::testing
