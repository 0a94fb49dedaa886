// Dispatch preparation, the auto-load, the vision reroute, the support-only guard and the speed floor, against
// scripted engines and a real state file.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "admission/load_admission.hpp"
#include "endpoints/auto_load.hpp"
#include "endpoints/dispatch_preparation.hpp"
#include "endpoints/fake_engine.hpp"
#include "engine/support_only.hpp"
#include "engine/vision_reroute.hpp"
#include "finalize/speed_floor.hpp"
#include "prompt/token_estimate.hpp"
#include "support/catalog_picks.hpp"
#include "support/wait_until.hpp"

using namespace zv::endpoints;
using namespace zv::engine;

namespace zv::testing {
namespace {

// Runs dispatch on a state file in a temporary directory, a hand-moved clock and fake engines.
// prepare() goes through the whole dispatch path, including the settings read from the state file;
// auto_load() enters behind it with settings given by the test. Both leave the request in
// request_, where a test can see how its model name was rewritten.
class DispatchTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so engines_.set exists here although engines_
  // is declared after ctx_.
  DispatchTest() { ctx_->services.engines = engines_.set; }

  PipelineOutcome prepare(const std::string& model, NameScheme scheme) {
    request_.model = model;
    return run_to_end(prepare_and_dispatch(*ctx_, auto_loader_, facts_, request_, scheme));
  }

  // Straight into the auto-load, with settings the state file would never hold (auto-load on, short waits).
  // `then` runs once the auto-load has answered, while its io_context still exists.
  PipelineOutcome auto_load(context::EngineId engine, const std::string& name, NameScheme scheme,
                            settings::GuardSettings settings, bool is_vadud1 = false,
                            const std::function<void()>& then = {}) {
    // Passed to run_to_end to be run after the answer. then() goes first, and after it both
    // engines let go of starts they still hold hanging, so a scripted hang doesn't outlast the
    // call.
    auto release = [this, &then] {
      if (then) then();
      engines_.mlx->release_hung_starts();
      engines_.llama->release_hung_starts();
    };
    request_.model = name;
    AutoLoadInputs inputs{*ctx_, facts_, request_, scheme, name, is_vadud1, settings, {}};
    return run_to_end(auto_loader_.auto_load_and_dispatch(engine, inputs), release);
  }

  static settings::GuardSettings autoload_on() {
    settings::GuardSettings s;
    s.autoload_enabled = true;
    return s;
  }

  // An ASSERT returns from this helper only, so a test goes on after a wrong outcome. The tag is
  // tested first because as<Refused>() reads the alternative that is<Refused>() has confirmed.
  static void expect_refused(const PipelineOutcome& o, std::uint16_t status, protocol::ApiErrorKind kind,
                             const std::string& message) {
    ASSERT_TRUE(o.is<Refused>()) << "tag " << int(o.tag());
    EXPECT_EQ(o.as<Refused>().status, status);
    EXPECT_EQ(o.as<Refused>().kind, kind);
    EXPECT_EQ(o.as<Refused>().message, message);
  }

  // Writes the pick straight into the state, with no check here that the alias exists; one test
  // stores an alias that no catalog has.
  void set_vadud1_pick(std::string alias) {
    state::Vadud1State state;
    state.active_claude_alias = std::move(alias);
    ASSERT_TRUE(ctx_->state->set_vadud1_state(state).ok());
  }

  // dir_ and clock_ have to stay above ctx_, whose initialiser uses both.
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<context::AppCtx> ctx_ = make_test_ctx(dir_.path, clock_);
  FakeEngines engines_;
  AutoLoader auto_loader_;
  RequestFacts facts_;
  protocol::AnthropicRequest request_;
};

// ------------------------------------------------------------------------------------------------ Vadud1, pause

TEST_F(DispatchTest, Vadud1WithoutPickIsRefusedEvenWhilePaused) {
  // Both refusals would apply here. The 404 shows that a missing Vadud1 pick is answered before
  // the pause is looked at.
  ctx_->gateway_paused->store(true);
  expect_refused(prepare("claude-vadud1", NameScheme::ClaudeAlias), 404, protocol::ApiErrorKind::NotFoundError,
                 "Vadud1 has no active model yet \u2014 pick one from the Vadud1 widget in the Overview tab.");
}

// One pick gives three names: the native id, the Codex alias or the Claude alias, depending on the
// route's scheme. The request is rewritten to that name, and the model is already running, so no
// auto-load is involved.
TEST_F(DispatchTest, Vadud1NamesResolvePerRouteAndRewriteTheRequest) {
  set_vadud1_pick(gguf().claude_alias);
  engines_.llama->run(engines_.llama->row_for(gguf().id));

  ASSERT_TRUE(prepare("vadud1", NameScheme::NativeName).is<LlamaReply>());
  EXPECT_EQ(request_.model, gguf().id);
  ASSERT_TRUE(prepare("vadud1", NameScheme::CodexAlias).is<LlamaReply>());
  EXPECT_EQ(request_.model, gguf().codex_alias);
  ASSERT_TRUE(prepare("claude-vadud1", NameScheme::ClaudeAlias).is<LlamaReply>());
  EXPECT_EQ(request_.model, gguf().claude_alias);
  ASSERT_EQ(engines_.llama->dispatches().size(), 3u);

  // On "/v1/messages" "vadud1" is an ordinary, unknown name.
  expect_refused(prepare("vadud1", NameScheme::ClaudeAlias), 404, protocol::ApiErrorKind::NotFoundError,
                 "No model registered for 'vadud1'");
}

TEST_F(DispatchTest, Vadud1PickMissingFromCatalogs) {
  // The state accepts an alias that is in no catalog, so the miss shows up only when a request
  // resolves it.
  set_vadud1_pick("claude-gone-gg");
  expect_refused(prepare("vadud1", NameScheme::NativeName), 404, protocol::ApiErrorKind::NotFoundError,
                 "Vadud1's active model ('claude-gone-gg') is no longer available \u2014 pick a new one from the "
                 "Vadud1 widget.");
}

TEST_F(DispatchTest, PausedGatewayRefusesEveryOtherName) {
  ASSERT_TRUE(
      ctx_->state
          ->disable_model_with_llama_context_override(gguf().claude_alias, state::DisableReason::manual, std::nullopt)
          .ok());
  ctx_->gateway_paused->store(true);
  // One name is unknown and the other disabled, which would each be a 404 with the gateway open.
  // The shared 503 places the pause check ahead of both.
  for (const std::string& name : {std::string("no-such-model"), gguf().claude_alias}) {
    expect_refused(prepare(name, NameScheme::ClaudeAlias), 503, protocol::ApiErrorKind::GatewayPausedError,
                   "Zorvane's gateway is paused. Resume it from the dashboard's Gateway panel or the tray icon's "
                   "menu (Resume Gateway), then try again.");
  }
}

// ------------------------------------------------------------------------------------------------ disabled

TEST_F(DispatchTest, DisabledModelIsRefusedWithItsReasonWhetherOrNotRunning) {
  // fmt::runtime is needed below because the messages are chosen at run time; {0} stands where a
  // message names the model twice.
  struct Case {
    state::DisableReason reason;
    std::string label;
    bool running;
    std::string message;  // with "{}" for the name
  } cases[] = {
      {state::DisableReason::manual, "disabled by you", true,
       "'{}' is turned off in Zorvane \u2014 it was manually disabled from the dashboard. Re-enable it in Zorvane's "
       "Models panel to use it again."},
      {state::DisableReason::auto_failure_escalation, "repeated failures", false,
       "'{0}' was automatically disabled by Zorvane after repeated dispatch failures \u2014 the backend stopped "
       "responding correctly (this protects you from a stuck client hammering a broken backend). Check that the "
       "backend is running and reachable, then re-enable '{0}' in Zorvane's Models panel."},
      {state::DisableReason::auto_daily_cap_exceeded, "daily cap exceeded", true,
       "'{}' was automatically disabled by Zorvane after reaching its configured daily usage cap. Re-enable it in "
       "Zorvane's Models panel, or wait for the cap to reset."},
  };
  const std::string alias = mlx().claude_alias;
  engines_.mlx->run(engines_.mlx->row_for(mlx().id));
  for (const auto& c : cases) {
    // The model stays in the running list for the whole loop, and each pass disables it for a new
    // reason and enables it again at the end. The disabling goes by Claude alias, yet also blocks
    // a request by weights path.
    ASSERT_TRUE(ctx_->state->disable_model_with_llama_context_override(alias, c.reason, std::nullopt).ok());
    // By its alias the name itself is disabled; by its weights path only the running row is.
    expect_refused(prepare(alias, NameScheme::ClaudeAlias), 404, protocol::ApiErrorKind::NotFoundError,
                   fmt::format(fmt::runtime(c.message), alias));
    expect_refused(prepare(mlx_path(mlx()), NameScheme::NativeName), 404, protocol::ApiErrorKind::NotFoundError,
                   fmt::format(fmt::runtime(c.message), mlx_path(mlx())));
    // The log is read newest first, so lines[0] belongs to the second request. Its backend is mlx
    // because the weights path led to a running MLX row; the first request was turned away on its
    // name, before an engine was known, and has an empty backend.
    const auto lines = log_with(*ctx_, "inference");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].summary, "Blocked request to disabled model " + alias + " (" + c.label + ")");
    EXPECT_EQ(lines[1].backend, "");
    EXPECT_EQ(lines[0].summary, "Blocked request to disabled model " + mlx_path(mlx()) + " (" + c.label + ")");
    EXPECT_EQ(lines[0].backend, "mlx");
    EXPECT_EQ(lines[0].real_model, mlx_path(mlx()));
    ASSERT_TRUE(ctx_->state->enable_model(alias).ok());
  }
  EXPECT_TRUE(engines_.mlx->dispatches().empty());
}

// Both models run, but the disabled one doesn't appear among the candidates handed to the engine,
// so a reroute can't pick it.
TEST_F(DispatchTest, DisabledRunningModelIsNoRerouteCandidate) {
  const auto& other = models::LLAMA_CATALOG[1];
  engines_.llama->run(engines_.llama->row_for(gguf().id));
  engines_.llama->run(engines_.llama->row_for(other.id));
  ASSERT_TRUE(
      ctx_->state
          ->disable_model_with_llama_context_override(other.claude_alias, state::DisableReason::manual, std::nullopt)
          .ok());
  ASSERT_TRUE(prepare(gguf().claude_alias, NameScheme::ClaudeAlias).is<LlamaReply>());
  EXPECT_EQ(engines_.llama->dispatches().at(0).candidate_names, std::vector<std::string>{gguf().id});
}

TEST_F(DispatchTest, RunningModelReEnabledMeanwhileIsDispatched) {
  engines_.mlx->run(engines_.mlx->row_for(mlx().id));
  ASSERT_TRUE(
      ctx_->state
          ->disable_model_with_llama_context_override(mlx().claude_alias, state::DisableReason::manual, std::nullopt)
          .ok());
  // Re-enabled right after the running lists were read.
  engines_.llama->after_list = [&] { (void)ctx_->state->enable_model(mlx().claude_alias); };
  // The request succeeds although the model was disabled when it arrived: the mark has to be read
  // again after the running lists, not remembered from before.
  ASSERT_TRUE(prepare(mlx_path(mlx()), NameScheme::NativeName).is<MlxReply>());
  EXPECT_EQ(engines_.mlx->dispatches().at(0).row_name, mlx_path(mlx()));
}

// ------------------------------------------------------------------------------------------------ lookup

TEST_F(DispatchTest, SameNameOnBothEnginesIsServedByMlx) {
  // The same row runs on both engines. MLX gets the request, and the candidate list keeps both
  // entries, so the id appears twice and isn't merged.
  models::Model row = engines_.llama->row_for(gguf().id);
  engines_.llama->run(row);
  engines_.mlx->run(row);
  ASSERT_TRUE(prepare(gguf().claude_alias, NameScheme::ClaudeAlias).is<MlxReply>());
  EXPECT_EQ(engines_.mlx->dispatches().size(), 1u);
  EXPECT_TRUE(engines_.llama->dispatches().empty());
  EXPECT_EQ(engines_.mlx->dispatches()[0].candidate_names, (std::vector<std::string>{gguf().id, gguf().id}));
}

// The fake's reply is swapped between the calls, and the request goes once by weights path and
// once by Codex alias. The outcome's own fields, the aborted model name and the failure text,
// arrive as the engine set them.
TEST_F(DispatchTest, EngineOutcomesPassThroughUnchanged) {
  engines_.mlx->run(engines_.mlx->row_for(mlx().id));
  engines_.mlx->reply = [](engine::DispatchArgs&) { return PipelineOutcome{AbortedBeforeResponse{true, "asked"}}; };
  auto aborted = prepare(mlx_path(mlx()), NameScheme::NativeName);
  ASSERT_TRUE(aborted.is<AbortedBeforeResponse>());
  EXPECT_EQ(aborted.as<AbortedBeforeResponse>().model, "asked");
  engines_.mlx->reply = [](engine::DispatchArgs&) { return PipelineOutcome{EngineFailed{"down"}}; };
  auto failed = prepare(mlx().codex_alias, NameScheme::CodexAlias);
  ASSERT_TRUE(failed.is<EngineFailed>());
  EXPECT_EQ(failed.as<EngineFailed>().message, "down");
}

TEST_F(DispatchTest, UnknownNamesAreRefusedWithTheRightHint) {
  const std::string native_hint =
      " \u2014 this route resolves by native model name only; a 'claude-*' alias only works on /v1/messages (see the "
      "Gateway panel's own per-client guidance)";
  const std::string codex_hint =
      " \u2014 that's this model's Codex alias; this route wants its native model id or 'claude-*' alias (see the "
      "Gateway panel's own per-client guidance)";
  const std::string claude_hint =
      " \u2014 this route resolves by 'claude-*' alias only; a native model id only works on /v1/chat/completions or "
      "/v1/responses (see the Gateway panel's own per-client guidance)";
  // The hint depends on what the name is and on the route. A native name or a Codex alias on the
  // Claude route gets a pointer to the right route or name, while a native id on the Codex route
  // gets none. On the native route the claude- prefix is enough: claude-x is in no catalog and
  // still gets the hint, but claude without the hyphen doesn't.
  struct Case {
    std::string name;
    NameScheme scheme;
    std::string hint;
  } cases[] = {
      {gguf().id, NameScheme::ClaudeAlias, claude_hint},
      {mlx_path(mlx()), NameScheme::ClaudeAlias, claude_hint},
      {gguf().codex_alias, NameScheme::ClaudeAlias, codex_hint},
      {gguf().claude_alias, NameScheme::NativeName, native_hint},
      {"claude-x", NameScheme::NativeName, native_hint},
      {"claude", NameScheme::NativeName, ""},
      {gguf().id, NameScheme::CodexAlias, ""},
      {"no-such-model", NameScheme::ClaudeAlias, ""},
  };
  for (const auto& c : cases) {
    expect_refused(prepare(c.name, c.scheme), 404, protocol::ApiErrorKind::NotFoundError,
                   "No model registered for '" + c.name + "'" + c.hint);
    const auto line = log_with(*ctx_, "inference").at(0);
    EXPECT_EQ(line.status, "error");
    EXPECT_EQ(line.summary, "No model registered for '" + c.name + "'" + c.hint);
  }
}

TEST_F(DispatchTest, KnownNamesResolveToTheirEngineGgufFirst) {
  EXPECT_EQ(resolve_known_but_not_loaded_engine(NameScheme::ClaudeAlias, gguf().claude_alias),
            context::EngineId::LlamaCpp);
  EXPECT_EQ(resolve_known_but_not_loaded_engine(NameScheme::NativeName, mlx_path(mlx())), context::EngineId::Mlx);
  EXPECT_EQ(resolve_known_but_not_loaded_engine(NameScheme::CodexAlias, mlx().codex_alias), context::EngineId::Mlx);
  // MLX models go by weights path in the native scheme, so the catalog id finds nothing here; a
  // GGUF model's native name is its id.
  EXPECT_EQ(resolve_known_but_not_loaded_engine(NameScheme::NativeName, mlx().id), std::nullopt);
}

// ------------------------------------------------------------------------------------------------ auto-load

TEST_F(DispatchTest, AutoLoadOffRefusesKnownModels) {
  // The state file's settings never switch general auto-load on. The switch comes before every other check,
  // also before the support-only refusal.
  const std::pair<std::string, NameScheme> names[] = {{gguf().claude_alias, NameScheme::ClaudeAlias},
                                                      {mlx_path(mlx_support_only()), NameScheme::NativeName}};
  for (const auto& [name, scheme] : names) {
    expect_refused(prepare(name, scheme), 503, protocol::ApiErrorKind::ApiError,
                   "Auto-load is off, so Zorvane will not start a model on your behalf \u2014 open the Local Models "
                   "panel and load '" +
                       name +
                       "' yourself, then retry. This is deliberate: several large models loading at once can exhaust "
                       "memory on your machine.");
    const auto line = log_with(*ctx_, "inference").at(0);
    EXPECT_EQ(line.status, "warn");
    EXPECT_EQ(line.real_model, name);
  }
  EXPECT_TRUE(engines_.llama->started().empty());
  EXPECT_TRUE(engines_.mlx->started().empty());
}

TEST_F(DispatchTest, Vadud1PickIsAutoLoadedUnderItsOwnSwitchAndOwned) {
  set_vadud1_pick(gguf().claude_alias);
  // General auto-load is off in the state file, so the start comes from Vadud1's own permission.
  // The model must be provisioned first, or setup would be asked for instead.
  engines_.llama->provision(gguf().id);
  ASSERT_TRUE(prepare("claude-vadud1", NameScheme::ClaudeAlias).is<LlamaReply>());
  EXPECT_EQ(engines_.llama->started(), std::vector<std::string>{gguf().id});
  EXPECT_EQ(engines_.llama->dispatches().at(0).row_name, gguf().id);
  const auto state = ctx_->state->get_vadud1_state();
  // A model started this way is recorded as Vadud1's own and pinned under its native id, not under
  // the alias the pick was stored as.
  EXPECT_EQ(state.owned_local_model_id, gguf().id);
  EXPECT_TRUE(ctx_->state->is_pinned(gguf().id));
  const auto lines = log_with(*ctx_, "inference");
  ASSERT_FALSE(lines.empty());
  // back() is the oldest line, so the notice about the automatic load was written before anything
  // else in this category.
  EXPECT_EQ(lines.back().summary, "Auto-loading '" + gguf().claude_alias + "' (" + gguf().display_name +
                                      ") for an incoming request \u2014 no one clicked Load");
  EXPECT_EQ(lines.back().status, "info");
  EXPECT_EQ(log_with(*ctx_, "spawn_config_advisor").size(), 1u);
}

TEST_F(DispatchTest, Vadud1AutoLoadNeedsAnEmptyMachine) {
  set_vadud1_pick(gguf().claude_alias);
  engines_.llama->provision(gguf().id);
  // The running model is on the other engine, so the rule covers the whole machine and not just
  // the engine that would do the loading.
  engines_.mlx->run(engines_.mlx->row_for(mlx().id));
  expect_refused(prepare("claude-vadud1", NameScheme::ClaudeAlias), 503, protocol::ApiErrorKind::ApiError,
                 "Vadud1 auto-load only starts a model when nothing else is currently loaded. Stop the running model "
                 "from the Local Models panel, or load Vadud1's model manually.");
}

TEST_F(DispatchTest, CheapRefusalsComeBeforeAnyStart) {
  const auto& vision_support = mlx_support_only();
  struct Case {
    std::string what;
    context::EngineId engine;
    std::string name;
    NameScheme scheme;
    std::uint16_t status;
    std::string message;
  } cases[] = {
      {"support-only", context::EngineId::Mlx, mlx_path(vision_support), NameScheme::NativeName, 404,
       "'" + vision_support.display_name +
           "' is a vision-support model. Zorvane uses it automatically, on its own, to answer images for a model "
           "that can't see them \u2014 it isn't meant to be chosen as a chat or coding model, and it won't behave "
           "like one. Pick a general model instead; images will still work."},
      {"not set up", context::EngineId::LlamaCpp, gguf().claude_alias, NameScheme::ClaudeAlias, 503,
       "'" + gguf().claude_alias + "' isn't downloaded yet \u2014 run Set up for " + gguf().display_name +
           " from the Local Models panel first, then try again."},
      {"entry vanished", context::EngineId::LlamaCpp, "claude-nothing-gg", NameScheme::ClaudeAlias, 503,
       "'claude-nothing-gg' matched no real RIZE Viraro catalog entry at auto-load time \u2014 a catalog update "
       "removed it while this request was being routed to it. Pick a model the Local Models panel lists, then "
       "retry."},
  };
  // Nothing is provisioned or running, so the replies show an order: the support-only entry is
  // refused for what it is and not for being absent. The vanished entry can be tried only by
  // calling the auto-load directly, since through prepare() such a name would count as unknown.
  for (const auto& c : cases) {
    auto o = auto_load(c.engine, c.name, c.scheme, autoload_on());
    ASSERT_TRUE(o.is<Refused>()) << c.what;
    EXPECT_EQ(o.as<Refused>().status, c.status) << c.what;
    EXPECT_EQ(o.as<Refused>().message, c.message) << c.what;
  }
  EXPECT_TRUE(engines_.llama->started().empty());
  EXPECT_TRUE(engines_.mlx->started().empty());
}

TEST_F(DispatchTest, SecondMlxModelWaitsForNoOneAndIsRefusedWhileAnotherIsResident) {
  const auto& other = models::MLX_CATALOG[2];
  engines_.mlx->run(engines_.mlx->row_for(other.id));
  engines_.mlx->provision(mlx().id);
  expect_refused(auto_load(context::EngineId::Mlx, mlx().claude_alias, NameScheme::ClaudeAlias, autoload_on()), 503,
                 protocol::ApiErrorKind::ApiError,
                 "'" + mlx().claude_alias + "' won't auto-load on MLX while '" + other.display_name +
                     "' is already resident there \u2014 MLX auto-load only starts a model when none is currently "
                     "running (single-instance only for now, pending a real dual-instance soak test). Stop '" +
                     other.display_name + "' from the Local Models panel first, then try again.");
  // The lock was given back: the next auto-load of the resident model itself goes through.
  engines_.mlx->provision(other.id);
  EXPECT_TRUE(
      auto_load(context::EngineId::Mlx, other.claude_alias, NameScheme::ClaudeAlias, autoload_on()).is<MlxReply>());

  // Several GGUF models may run side by side.
  engines_.llama->run(engines_.llama->row_for(models::LLAMA_CATALOG[1].id));
  engines_.llama->provision(gguf().id);
  EXPECT_TRUE(
      auto_load(context::EngineId::LlamaCpp, gguf().id, NameScheme::NativeName, autoload_on()).is<LlamaReply>());
}

// Stands in for the memory check: it refuses each request with a fixed reason and the severity it
// was built with.
class RefusingAdmission final : public admission::LoadAdmission {
 public:
  explicit RefusingAdmission(bool is_error) : is_error_(is_error) {}
  boost::asio::awaitable<std::variant<admission::AdmissionReservation, admission::AdmissionRefusal>> admit(
      context::AppCtx&, std::string, std::string, std::uint64_t, context::EngineId) override {
    // A bare fragment without a full stop, because the auto-load sets it in the middle of its own
    // sentence.
    co_return admission::AdmissionRefusal{"not enough free memory", is_error_};
  }

 private:
  bool is_error_;
};

TEST_F(DispatchTest, MemoryAdmissionRefusalNamesItsReasonAtItsSeverity) {
  engines_.llama->provision(gguf().id);
  for (bool is_error : {true, false}) {
    // Each pass swaps the service, and the client gets the same text and status both times. The
    // severity shows only in the log.
    ctx_->services.load_admission = std::make_shared<RefusingAdmission>(is_error);
    expect_refused(auto_load(context::EngineId::LlamaCpp, gguf().claude_alias, NameScheme::ClaudeAlias, autoload_on()),
                   503, protocol::ApiErrorKind::ApiError,
                   "'" + gguf().claude_alias +
                       "' won't auto-load \u2014 not enough free memory. Stop a model manually "
                       "from the Local Models panel first, then try again, or load '" +
                       gguf().display_name + "' manually from there if you're confident it's still worth trying.");
    EXPECT_EQ(log_with(*ctx_, "inference").at(0).status, is_error ? "error" : "warn");
  }
  // The reservation is asked for before the engine, so a refusal leaves no start to undo.
  EXPECT_TRUE(engines_.llama->started().empty());
}

TEST_F(DispatchTest, AutoLoadedRequestCountsOnceInItsBurstWindow) {
  settings::GuardSettings settings = autoload_on();
  // With room for one, the first request fails if the auto-load and the dispatch behind it each
  // take a place. counts_burst makes the fake engine take part in the counting, as the dispatch
  // side.
  settings.llama_dispatch_rate_limit = 1;
  engines_.llama->counts_burst = true;
  engines_.llama->provision(gguf().id);
  ASSERT_TRUE(
      auto_load(context::EngineId::LlamaCpp, gguf().claude_alias, NameScheme::ClaudeAlias, settings).is<LlamaReply>());

  // The window is full now: the next auto-load is refused before anything else happens.
  auto second = auto_load(context::EngineId::LlamaCpp, gguf().claude_alias, NameScheme::ClaudeAlias, settings);
  ASSERT_TRUE(second.is<RateLimited>());
  EXPECT_EQ(second.as<RateLimited>().retry_after_secs, 10u);
  EXPECT_EQ(second.as<RateLimited>().status, 429);
  EXPECT_EQ(log_with(*ctx_, "dispatch_rate_limit").size(), 1u);
  EXPECT_EQ(engines_.llama->started().size(), 1u);
}

TEST_F(DispatchTest, FailedOrVanishedStartIsRefused) {
  engines_.llama->provision(gguf().id);
  engines_.llama->start_behaviour = FakeEngine::StartBehaviour::Fails;
  expect_refused(auto_load(context::EngineId::LlamaCpp, gguf().claude_alias, NameScheme::ClaudeAlias, autoload_on()),
                 503, protocol::ApiErrorKind::ApiError, "fake engine: the child exited with status 1");

  engines_.llama->start_behaviour = FakeEngine::StartBehaviour::Runs;
  // The start succeeds but the model isn't in the running list afterwards. The auto-load looks
  // there again before it sends the request, and so notices.
  engines_.llama->start_lists_row = false;
  expect_refused(auto_load(context::EngineId::LlamaCpp, gguf().claude_alias, NameScheme::ClaudeAlias, autoload_on()),
                 503, protocol::ApiErrorKind::ApiError,
                 "'" + gguf().claude_alias +
                     "' finished loading but stopped again before this request could be sent to it \u2014 check the "
                     "Local Models panel and the Live Log for why, then retry.");
}

TEST_F(DispatchTest, TimedOutStartIsStoppedOnlyWhenNoOneElseWaitsForIt) {
  settings::GuardSettings settings = autoload_on();
  // One second on the manual clock, so the test doesn't wait in real time. The start hangs, so
  // only this bound can end the wait.
  settings.autoload_wait_secs = 1;
  engines_.llama->provision(gguf().id);
  engines_.llama->start_behaviour = FakeEngine::StartBehaviour::Hangs;
  const std::string refusal = "'" + gguf().claude_alias +
                              "' didn't finish loading within 1s \u2014 check the Local Models panel for its real "
                              "status and try again once it's ready.";

  // The wait runs out once the auto-load waits on the clock and the clock passes its second. The thread that moves
  // the clock is joined before the auto-load's io_context goes: the wake-up it hands over holds that context's
  // executor until the thread is done with it.
  auto run_out_the_wait = [this](std::size_t waiting = 1) {
    return std::thread([this, waiting] {
      // Waiting for the listener matters: if the clock moved before the auto-load had begun to
      // wait, its second would be counted from the later time and nothing would advance the clock
      // again.
      ASSERT_TRUE(clock_->wait_for_listeners(waiting, std::chrono::seconds(10)));
      clock_->advance(std::chrono::seconds(1));
    });
  };
  std::thread first = run_out_the_wait();
  expect_refused(auto_load(context::EngineId::LlamaCpp, gguf().claude_alias, NameScheme::ClaudeAlias, settings, false,
                           [&] { first.join(); }),
                 503, protocol::ApiErrorKind::ApiError, refusal);
  EXPECT_EQ(engines_.llama->stops(), std::vector<std::string>{gguf().id});
  const auto lines = log_with(*ctx_, "inference");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].status, "error");
  EXPECT_EQ(lines[1].status, "warn");
  EXPECT_EQ(lines[1].summary, "'" + gguf().claude_alias +
                                  "' didn't finish loading within 1s \u2014 stopping the half-started attempt so it "
                                  "doesn't stay wedged");

  // A start another request runs and still waits for is joined, not started again, and left to it at the bound.
  settings::GuardSettings patient = settings;
  // Long enough that the one second added below doesn't end this request's wait as well.
  patient.autoload_wait_secs = 100;
  std::thread other(
      [&] { (void)auto_load(context::EngineId::LlamaCpp, gguf().claude_alias, NameScheme::ClaudeAlias, patient); });
  // Two starts in total, the first attempt's and this thread's. Only then is the impatient request
  // sent, so that it finds a start to join.
  ASSERT_TRUE(wait_until([&] { return engines_.llama->started().size() == 2; }));
  // Two waits have to be registered, the patient one and the new one. With a count of one the
  // patient request alone would let the clock move too early.
  std::thread second = run_out_the_wait(2);
  expect_refused(auto_load(context::EngineId::LlamaCpp, gguf().claude_alias, NameScheme::ClaudeAlias, settings, false,
                           [&] { second.join(); }),
                 503, protocol::ApiErrorKind::ApiError, refusal);
  // This can return because the call above, once answered, released the hung starts, including the
  // one this thread was waiting for.
  other.join();
  // No third start, so the second request joined the running one; no second stop, so its timeout
  // left that start to the request still waiting.
  EXPECT_EQ(engines_.llama->started().size(), 2u);
  EXPECT_EQ(engines_.llama->stops().size(), 1u);
}

}  // namespace
}  // namespace zv::testing
