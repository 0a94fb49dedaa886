// Vadud1's switch and status routes and the per-model routing routes over real loopback HTTP, with scripted
// engines behind the engines' interface: every answer of their tables, the ownership the switch records, and the
// Live Log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "admission/admission_services.hpp"
#include "endpoints/endpoints.hpp"
#include "endpoints/fake_engine.hpp"
#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "routing/model_routes.hpp"
#include "stream/stream_registry.hpp"
#include "support/gateway_fixture.hpp"
#include "support/wait_until.hpp"

namespace zv::admission {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;
using testing::wait_until;

// Expected replies are built from these entries, so the texts follow the catalogs. Each catalog
// must hold at least two models that differ: with equal ones a switch from a to b would be a
// switch to the running pick, answered "already_active" instead of 202.
const models::LlamaModelSpec& gguf_a() { return models::LLAMA_CATALOG[0]; }
const models::LlamaModelSpec& gguf_b() { return models::LLAMA_CATALOG[1]; }
const models::MlxModelSpec& mlx_a() { return models::MLX_CATALOG[0]; }
const models::MlxModelSpec& mlx_b() { return models::MLX_CATALOG[1]; }

// Compared with the message after the reply is parsed, so it does not matter whether the body
// carries the dashes and arrows raw or as JSON escapes.
std::string auth_message() {
  return "Zorvane: Missing or invalid Gateway API key \u2014 check Settings \u2192 Connection \u2192 Gateway against "
         "the key shown in Zorvane's Gateway panel. If this used to work, the key may have changed (a reinstall or a "
         "rotation) \u2014 copy the current one from there again.";
}

// Tests script the fake engines, send real requests, then check three places against each other:
// the reply, the state behind ctx().state, and what the engine recorded as started and stopped.
// Because a switch goes on after its reply, a test that has had a 202 calls
// wait_for_switch_outcome before it reads the state.
class RoutingHttp : public testing::GatewayFixture {
 protected:
  // Done in the constructor because gtest runs it before SetUp. The set is reached through a
  // pointer, so a test can still exchange an engine in it after the gateway runs; the MLX test
  // does that with the runtime.
  RoutingHttp() {
    services_.engines = engines_.set;
    extra_routes_.push_back(routing::routing_routes());
    extra_routes_.push_back(endpoints::client_endpoint_routes());
  }

  // Carries the content type even for requests without a body, so the same headers serve the GET
  // and POST helpers.
  testing::Headers auth() { return {{"x-api-key", key()}, {"content-type", "application/json"}}; }
  Reply post(const std::string& path, const std::string& body = {}) { return send("POST", path, auth(), body); }
  // The alias is pasted into the JSON unescaped, so it must hold no quote or backslash. The force
  // member is left out rather than sent as false: alias "m" gives {"target_claude_alias":"m"}, and
  // with force {"target_claude_alias":"m","force":true}.
  Reply switch_to(const std::string& alias, bool force = false) {
    return post("/api/vadud1/switch",
                R"({"target_claude_alias":")" + alias + R"(")" + (force ? R"(,"force":true})" : "}"));
  }
  // For tests that look at single fields. Those that pin the whole answer, with its nulls and
  // member order, compare the raw body instead.
  json::Value status() { return json::parse(send("GET", "/api/vadud1/status", auth()).body).value(); }

  // The switch task runs after the 202; it is done when the switch lock is free again (a new switch to the
  // running pick answers "already_active" or the state names the outcome).
  state::Vadud1State wait_for_switch_outcome(const std::string& alias) {
    // Filled by the polling lambda, so what is returned is the very snapshot that met the
    // condition, not a later read.
    state::Vadud1State s;
    const bool finished = wait_until(
        [&] {
          s = ctx().state->get_vadud1_state();
          // An outcome in the state is not enough: while the lock is still held, the caller's next
          // switch would get 409. The state is tested first, so the probe request is sent only
          // once an outcome is there. An error left by an earlier switch cannot end the wait
          // early, because an accepted switch clears it before its 202 is seen.
          return (s.last_switch_error || s.active_claude_alias == alias) && !switch_in_progress();
        },
        20s);
    // A fatal ASSERT needs a function returning void, so the failure is only recorded. The empty
    // state returned then makes the caller's checks on the pick fail instead of passing on old
    // values.
    if (!finished) ADD_FAILURE() << "the switch never finished";
    return finished ? s : state::Vadud1State{};
  }
  // Any status but 409 counts as free. The alias must stay unknown to the gateway, or the probe
  // would itself ask for a switch.
  bool switch_in_progress() {
    // A switch to an unknown alias is refused 409 while a switch runs, 404 otherwise; it changes nothing.
    return post("/api/vadud1/switch", R"({"target_claude_alias":"no-such-model"})").status == 409;
  }
  // The count is never taken back, so the model stays busy for the rest of the test. Callers pass
  // the model id with ":sidecall" added, which leaves the counter of the plain id untouched.
  void busy(const std::string& key) { ctx().services.admission->admission.in_flight_counter_for(key)->fetch_add(1); }

  // Saves fail from now on: the state file's place is taken by a directory that a rename cannot replace.
  void break_saves() {
    // The order matters: create_directories cannot make a directory where a regular file stands,
    // while remove accepts that there is no file yet. The child directory keeps the place from
    // being empty, since an empty directory could be replaced more easily. The state in memory is
    // not touched.
    const auto path = ctx().state->path();
    fs::remove(path);
    fs::create_directories(path / "occupied");
  }

  // Keeps the order of the log, which the tests below read newest first: index 0 is the line of
  // the last action.
  std::vector<std::string> summaries(const std::string& category) {
    std::vector<std::string> out;
    for (const auto& e : log_lines_with(category)) out.push_back(e.summary);
    return out;
  }

  // Shared by test and gateway: a behaviour set here takes effect on the next start, and started()
  // and stops() list the model ids in order.
  testing::FakeEngines engines_;
};

// One continuous story: each step starts from the pick, pins and counters the step before left
// behind, so steps cannot be moved or dropped alone.
TEST_F(RoutingHttp, SwitchAnswersAndRecordsOwnership) {
  // No key: 401 before the body is read (an unreadable body is not looked at).
  auto stranger = send("POST", "/api/vadud1/switch", {{"content-type", "application/json"}}, "not json");
  EXPECT_EQ(stranger.status, 401u);
  EXPECT_EQ(json::parse(stranger.body).value()["error"]["message"], auth_message());
  // With the key the body is read, and an object without a target is a bad request (400), not an
  // unknown model (404).
  EXPECT_EQ(post("/api/vadud1/switch", "{}").status, 400u);

  // Unknown and disabled targets.
  auto unknown = switch_to("claude-nothing");
  EXPECT_EQ(unknown.status, 404u);
  // The raw text is compared, so member order counts too: names are sorted at each level, "error"
  // before "type" and "message" before "type".
  EXPECT_EQ(
      unknown.body,
      R"({"error":{"message":"Zorvane: 'claude-nothing' isn't a known onboarded model.","type":"not_found_error"},"type":"error"})");
  ASSERT_TRUE(ctx().state->disable_model_with_llama_context_override(
      gguf_b().claude_alias, state::DisableReason::auto_daily_cap_exceeded, std::nullopt));
  auto disabled = switch_to(gguf_b().claude_alias);
  // The model is in the catalog, yet it gets the status of an unknown one. Only the message tells
  // them apart, and it depends on the recorded reason, here the daily cap.
  EXPECT_EQ(disabled.status, 404u);
  EXPECT_EQ(json::parse(disabled.body).value()["error"]["message"],
            "Zorvane: '" + gguf_b().claude_alias +
                "' was automatically disabled by Zorvane after reaching its configured daily usage cap. Re-enable it "
                "in Zorvane's Models panel, or wait for the cap to reset.");
  // Needed further down, where this model is the target of the refused and the forced switch.
  ASSERT_TRUE(ctx().state->enable_model(gguf_b().claude_alias));

  // A first switch loads the pick, owns it and pins it.
  auto accepted = switch_to(gguf_a().claude_alias);
  // 202 says only that the switch was accepted. Ownership, engine and pin are written by the task
  // that follows, hence the wait before they are read.
  EXPECT_EQ(accepted.status, 202u);
  EXPECT_EQ(accepted.body, R"({"status":"switching"})");
  auto s = wait_for_switch_outcome(gguf_a().claude_alias);
  EXPECT_EQ(s.owned_local_model_id, gguf_a().id);
  EXPECT_EQ(s.active_engine, state::Vadud1Engine::llama_cpp);
  EXPECT_TRUE(s.auto_pinned);
  EXPECT_TRUE(ctx().state->is_pinned(gguf_a().claude_alias));
  // Exactly one start: neither the refused requests above nor the probes of the wait have started
  // anything.
  EXPECT_EQ(engines_.llama->started(), std::vector<std::string>{gguf_a().id});

  // The same pick while it runs.
  auto again = switch_to(gguf_a().claude_alias);
  // 200 instead of 202 tells the caller that no task follows, so there is nothing to wait for.
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.body, R"({"status":"already_active"})");

  // Busy owned pick: the confirmation body; nothing stopped, the pick unchanged. A side call counts.
  busy(gguf_a().id + ":sidecall");
  auto confirm = switch_to(gguf_b().claude_alias);
  EXPECT_EQ(confirm.status, 409u);
  EXPECT_EQ(
      confirm.body,
      R"({"error":{"busy_model":{"claude_alias":")" + gguf_a().claude_alias +
          R"(","engine":"llama_cpp"},"message":"')" + gguf_a().claude_alias +
          R"(' is still generating a response right now. Switching claude-vadud1 to a different model may cut that off.","type":"vadud1_confirmation_required"},"type":"error"})");
  EXPECT_TRUE(engines_.llama->stops().empty());
  // The whole state is compared with the snapshot taken after the first switch, so a refusal that
  // touched any field, the pin flag or the error included, would show.
  EXPECT_EQ(ctx().state->get_vadud1_state(), s);

  // Forced: the owned model is stopped, the old auto-pin released, the new pick owned and pinned.
  EXPECT_EQ(switch_to(gguf_b().claude_alias, true).status, 202u);
  auto b = wait_for_switch_outcome(gguf_b().claude_alias);
  // The side-call counter is still raised from the step above, so the force member alone makes the
  // difference between the 409 and this stop.
  EXPECT_EQ(engines_.llama->stops(), std::vector<std::string>{gguf_a().id});
  EXPECT_EQ(b.owned_local_model_id, gguf_b().id);
  // This pin was set by the first switch, as auto_pinned recorded, so the switch may release it. A
  // pin set by the user has no such mark and stays, as the next test shows.
  EXPECT_FALSE(ctx().state->is_pinned(gguf_a().claude_alias));
  EXPECT_TRUE(ctx().state->is_pinned(gguf_b().claude_alias));
}

// Ownership decides what a later switch may stop and unpin. Here the target already runs and
// already has the user's pin, so the switch makes it the active pick but records neither an owned
// model nor an auto-pin.
TEST_F(RoutingHttp, SwitchToARunningOrUserPinnedModelTakesNoOwnership) {
  // The engine's list of running rows and its status for an id are scripted separately. The model
  // has to look running in both, as one loaded before the switch would.
  engines_.llama->run(engines_.llama->row_for(gguf_a().id));
  engines_.llama->set_status(gguf_a().id, {settings::ServerState::running, std::nullopt});
  // Must come before the switch; otherwise the switch would set the pin itself and count it as its
  // own.
  ASSERT_TRUE(ctx().state->pin_model(gguf_a().claude_alias));
  ASSERT_EQ(switch_to(gguf_a().claude_alias).status, 202u);
  auto s = wait_for_switch_outcome(gguf_a().claude_alias);
  // The active alias names this model while the owned id stays empty: being the pick and being
  // owned are separate facts.
  EXPECT_FALSE(s.owned_local_model_id.has_value());
  EXPECT_FALSE(s.auto_pinned);

  // A model Vadud1 does not own is never stopped by a later switch, and the user's pin stays.
  ASSERT_EQ(switch_to(gguf_b().claude_alias).status, 202u);
  wait_for_switch_outcome(gguf_b().claude_alias);
  // The first model goes on running beside the new one, because without an owned id there is
  // nothing the switch may stop.
  EXPECT_TRUE(engines_.llama->stops().empty());
  EXPECT_TRUE(ctx().state->is_pinned(gguf_a().claude_alias));

  // The second pick was started by the switch itself, so unlike the first it is reported as owned.
  auto shown = status();
  EXPECT_EQ(shown["active_claude_alias"], gguf_b().claude_alias);
  EXPECT_EQ(shown["owned_by_vadud1"], true);
  EXPECT_EQ(shown["engine"], "llama_cpp");
  EXPECT_EQ(shown["display_name"], gguf_b().display_name);
}

// A start can fail only after the 202 is sent, so the caller learns of it from the state, the log
// and the status route. The second half uses a hanging start to hold the switch lock for as long
// as the test needs.
TEST_F(RoutingHttp, FailedSwitchClearsThePickAndKeepsTheError) {
  // Set before the request, because the task may reach the engine as soon as the switch is
  // accepted.
  engines_.llama->start_behaviour = testing::FakeEngine::StartBehaviour::Fails;
  ASSERT_EQ(switch_to(gguf_a().claude_alias).status, 202u);
  auto s = wait_for_switch_outcome(gguf_a().claude_alias);
  EXPECT_EQ(s.last_switch_error, "fake engine: the child exited with status 1");
  // The wait ended on the error here, not on the alias. A failed switch leaves no active pick, so
  // the status below shows null for alias, engine and display name.
  EXPECT_FALSE(s.active_claude_alias.has_value());
  const auto lines = log_lines_with("vadud1");
  // Fatal, because the first line is read next. Exactly one line means the probes sent by the wait
  // leave none in this category.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "error");
  EXPECT_EQ(lines[0].summary,
            "Vadud1 switch to '" + gguf_a().claude_alias + "' failed: fake engine: the child exited with status 1");
  EXPECT_EQ(
      send("GET", "/api/vadud1/status", auth()).body,
      R"({"active_claude_alias":null,"busy":false,"disabled":false,"display_name":null,"engine":null,"last_switch_error":"fake engine: the child exited with status 1","owned_by_vadud1":false,"running":false,"stale":false})");

  // The next accepted switch clears the error at once, while its task still runs.
  engines_.llama->start_behaviour = testing::FakeEngine::StartBehaviour::Hangs;
  ASSERT_EQ(switch_to(gguf_b().claude_alias).status, 202u);
  // No wait before this check: the hanging start cannot have produced an outcome, so the error can
  // only have been cleared while the switch was being accepted.
  EXPECT_FALSE(ctx().state->get_vadud1_state().last_switch_error.has_value());
  // The other 409 answers of this route concern a busy or a foreign model. The type in the body is
  // what tells the running switch apart from them.
  auto second = switch_to(gguf_a().claude_alias);
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.body,
            "{\"error\":{\"message\":\"Zorvane: Another Vadud1 switch is already in progress \u2014 try again in a "
            "moment.\",\"type\":\"vadud1_switch_in_progress\"},\"type\":\"error\"}");
  // Released only once the switch's start hangs: a start that begins after a release hangs again.
  wait_until([&] { return engines_.llama->started().size() >= 2; }, 20s);
  // The count waited for is 2 because the failed start is recorded as well: the first entry is
  // that one, the second the start that now hangs.
  engines_.llama->release_hung_starts();
  // Lets the released switch finish, so the test does not end with its task still running.
  wait_for_switch_outcome(gguf_b().claude_alias);
}

// The refusal comes with the request itself, as a 409, rather than as a 202 followed by an error
// in the state. It needs no pick of Vadud1's own: a row in the MLX engine's list is enough.
TEST_F(RoutingHttp, MlxTargetIsRefusedWhileAnotherMlxModelIsLoaded) {
  engines_.mlx->run(engines_.mlx->row_for(mlx_b().id));
  auto foreign = switch_to(mlx_a().claude_alias);
  EXPECT_EQ(foreign.status, 409u);
  // The message names the loaded model by its display name, unlike the busy confirmation, which
  // uses the alias.
  EXPECT_EQ(
      foreign.body,
      R"({"error":{"message":"')" + mlx_b().display_name +
          R"(' is already loaded and this engine can only run one model at a time. Stop it from the Local Models panel first.","type":"vadud1_foreign_model_resident"},"type":"error"})");
  // A row without a model id is "another model"; a GGUF target gets no such check.
  auto row = engines_.mlx->row_for(mlx_b().id);
  // With no id there is no catalog entry to take a display name from, so the message needs the
  // fallback words checked below.
  row.model_id.reset();
  // A second set of fakes provides an MLX engine that holds only this row; the first one still
  // lists the row with its id. The gateway sees the exchange because it shares the set.
  testing::FakeEngines other;
  engines_.set->mlx.runtime = other.mlx;
  other.mlx->run(row);
  EXPECT_NE(switch_to(mlx_a().claude_alias).body.find("'another model' is already loaded"), std::string::npos);
  // The nameless MLX row is still loaded at this point, so the 202 shows that the check depends on
  // the engine of the target.
  EXPECT_EQ(switch_to(gguf_a().claude_alias).status, 202u);
  wait_for_switch_outcome(gguf_a().claude_alias);
}

TEST_F(RoutingHttp, RefusedSwitchLeavesTheOldPickRunningAndNamed) {
  // Vadud1 owns a GGUF pick; an MLX target is refused for a foreign MLX model before the old pick is stopped.
  ASSERT_EQ(switch_to(gguf_a().claude_alias).status, 202u);
  // Kept as the reference for the last check: alias, owned id, engine and pin flag must all
  // survive the refusal.
  const auto before = wait_for_switch_outcome(gguf_a().claude_alias);
  engines_.mlx->run(engines_.mlx->row_for(mlx_b().id));
  // The owned pick is idle and sits in the other engine, so neither the busy check nor the switch
  // lock can be the cause of this 409. Were the old pick stopped first, Vadud1 would end up with
  // no model at all.
  EXPECT_EQ(switch_to(mlx_a().claude_alias).status, 409u);
  EXPECT_TRUE(engines_.llama->stops().empty());
  EXPECT_EQ(ctx().state->get_vadud1_state(), before);
}

// Running, busy and disabled are worked out when the status is asked for, not stored with the
// pick. The test therefore writes the pick straight into the state and sets each of the sources
// separately.
TEST_F(RoutingHttp, StatusShowsLiveFieldsStaleAndDisabledPicks) {
  auto unauth = send("GET", "/api/vadud1/status");
  EXPECT_EQ(unauth.status, 401u);

  // A pick loaded by someone else, busy through its side call only, disabled.
  engines_.llama->set_status(gguf_a().id, {settings::ServerState::running, std::nullopt});
  // No owned id is set, which is why the answer below says running true but owned_by_vadud1 false.
  state::Vadud1State pick;
  pick.active_claude_alias = gguf_a().claude_alias;
  pick.active_engine = state::Vadud1Engine::llama_cpp;
  ASSERT_TRUE(ctx().state->set_vadud1_state(pick));
  busy(gguf_a().id + ":sidecall");
  // Disabling leaves the pick in place: the status goes on naming the model and only turns its
  // disabled flag on.
  ASSERT_TRUE(ctx().state->disable_model_with_llama_context_override(gguf_a().claude_alias,
                                                                     state::DisableReason::manual, std::nullopt));
  EXPECT_EQ(
      send("GET", "/api/vadud1/status", auth()).body,
      R"({"active_claude_alias":")" + gguf_a().claude_alias + R"(","busy":true,"disabled":true,"display_name":")" +
          gguf_a().display_name +
          R"(","engine":"llama_cpp","last_switch_error":null,"owned_by_vadud1":false,"running":true,"stale":false})");

  // A pick no catalog knows any more.
  pick.active_claude_alias = "claude-gone-gg";
  ASSERT_TRUE(ctx().state->set_vadud1_state(pick));
  // The stored pick still carries the llama_cpp engine, yet the answer gives null. When the alias
  // resolves to no model, the fields that depend on one fall back to null or false, and stale
  // tells this apart from having no pick.
  EXPECT_EQ(
      send("GET", "/api/vadud1/status", auth()).body,
      R"({"active_claude_alias":"claude-gone-gg","busy":false,"disabled":false,"display_name":null,"engine":null,"last_switch_error":null,"owned_by_vadud1":false,"running":false,"stale":true})");
}

// The answers follow one scheme: 204 when there is nothing to tell, 200 with a body for a warning
// or a stream count. The log is checked at the end against the whole sequence, so a request added
// in the middle changes the expected list too.
TEST_F(RoutingHttp, PinUnpinEnableDisableAnswersAndLines) {
  const std::string alias = gguf_a().claude_alias;
  // The key comes first, even before an unreadable path; then the alias.
  EXPECT_EQ(send("POST", "/api/models/%FF/pin").status, 401u);
  EXPECT_EQ(send("POST", "/api/models/" + gguf_a().id + "/pin").status, 401u);
  // The id is a real one from the catalog but is refused all the same, and so is the codex alias
  // below: these routes take the claude alias only.
  auto by_id = post("/api/models/" + gguf_a().id + "/pin");
  EXPECT_EQ(by_id.status, 404u);
  EXPECT_EQ(by_id.body, R"({"error":{"message":"Zorvane: No model registered for ')" + gguf_a().id +
                            R"('","type":"not_found_error"},"type":"error"})");
  EXPECT_EQ(post("/api/models/" + gguf_a().codex_alias + "/disable").status, 404u);

  EXPECT_EQ(post("/api/models/" + alias + "/pin").status, 204u);
  EXPECT_TRUE(ctx().state->is_pinned(alias));
  EXPECT_EQ(post("/api/models/" + alias + "/unpin").status, 204u);
  EXPECT_EQ(post("/api/models/" + alias + "/unpin").status, 204u) << "unpinning an unpinned model still answers 204";
  EXPECT_FALSE(ctx().state->is_pinned(alias));

  // Disable with two streams in flight whose engine it stops: it gives the replies it cut off a moment to be finished
  // (here one of them is, and the other outlives the wait), then counts those left running.
  engines_.llama->run(engines_.llama->row_for(gguf_a().id));
  // Streams are counted by alias, while engines know the model by its id. The returned object
  // holds the registration, and replacing that with an empty one ends the stream.
  auto one = ctx().services.streams->register_stream(alias);
  auto two = ctx().services.streams->register_stream(alias);
  // The request blocks until the wait is over, and the test has to move the clock meanwhile, so it
  // runs on a thread of its own.
  auto disabling = std::async(std::launch::async, [&] { return post("/api/models/" + alias + "/disable"); });
  // The clock may move only once the route is waiting on it. An advance made earlier could be
  // missed and leave disabling.get() blocked.
  ASSERT_TRUE(clock_->wait_for_listeners(1, 10s)) << "the Disable did not wait for the replies its stop cut off";
  // One of the two streams finishes during the wait, so the count in the answer is 2 - 1 = 1. A
  // count taken before the wait would give 2.
  two.registration = {};
  clock_->advance(2s);
  auto disabled = disabling.get();
  EXPECT_EQ(disabled.status, 200u);
  EXPECT_EQ(disabled.body, R"({"activeStreams":1})");
  EXPECT_EQ(engines_.llama->stops(), std::vector<std::string>{gguf_a().id});
  // Takes the process out of the fake's list. Otherwise the later Disable would find something to
  // stop and wait on a clock that nobody moves.
  engines_.llama->end(gguf_a().id);
  // Brings the count back to two: the first stream was never ended, and this replaces the one that
  // was.
  two = ctx().services.streams->register_stream(alias);
  EXPECT_EQ(ctx().state->disabled_entry(alias)->reason, state::DisableReason::manual);

  // Pinning a disabled model pins it with a warning.
  auto pinned = post("/api/models/" + alias + "/pin");
  // The pin is kept although it has no effect yet, so the answer is 200 with a warning and not an
  // error.
  EXPECT_EQ(pinned.status, 200u);
  EXPECT_EQ(pinned.body,
            "{\"warning\":\"pinned, but this model is currently disabled \u2014 the pin has no effect until it's "
            "re-enabled\"}");
  EXPECT_TRUE(ctx().state->is_pinned(alias));

  // Enabling removes an entry whatever its reason. A Disable that stops nothing counts the streams at once.
  ASSERT_TRUE(ctx().state->disable_model_with_llama_context_override(
      alias, state::DisableReason::auto_failure_escalation, std::nullopt));
  EXPECT_EQ(post("/api/models/" + alias + "/enable").status, 204u);
  EXPECT_FALSE(ctx().state->is_disabled(alias));
  // Called on this thread without moving the clock: it can return only because no engine was
  // stopped and so nothing is waited for.
  auto quiet = post("/api/models/" + alias + "/disable");
  EXPECT_EQ(quiet.body, R"({"activeStreams":2})");
  one.registration = {};
  two.registration = {};
  // A model that is already disabled is enabled first, so that the next Disable is a real change
  // with its own log line.
  EXPECT_EQ(post("/api/models/" + alias + "/enable").status, 204u);
  EXPECT_EQ(post("/api/models/" + alias + "/disable").body, R"({"activeStreams":0})");

  const auto in_flight = [&](int n) {
    return std::to_string(n) + " response(s) of " + alias +
           " still in flight after its Disable, streaming or not \u2014 left running until the dashboard's Abort/Wait "
           "choice or a direct abort-streams call";
  };
  const std::string disabled_line =
      "Disabled model " + alias + " \u2014 no longer reachable via /v1/messages or /v1/models";
  // Newest first, so read it from the bottom: Disable and its count of 1, the pin, Enable, Disable
  // and its count of 2, Enable, Disable. The last Disable has no count line because no stream was
  // left. The entry written directly into the state leaves no line here; the lines belong to the
  // routes.
  const std::vector<std::string> expected = {
      disabled_line,
      "Enabled model " + alias + " \u2014 reachable again",
      in_flight(2),
      disabled_line,
      "Enabled model " + alias + " \u2014 reachable again",
      "Pinned model " + alias + ", but it's currently disabled \u2014 the pin has no effect until it's re-enabled",
      in_flight(1),
      disabled_line,
  };
  auto lines = summaries("state");
  std::vector<std::string> marks;
  for (const auto& line : lines) {
    // Leaves out the unpin and freeing lines, which are looked for separately below. "Unpinned
    // model" does not match, since the prefix is tested from the start of the line.
    if (line.starts_with("Disabled model") || line.starts_with("Enabled model") || line.starts_with("Pinned model ") ||
        line.find(" still in flight ") != std::string::npos) {
      marks.push_back(line);
    }
  }
  // The first successful pin matches the filter as well and is older than the sequence, so there
  // may be more marks than expected and the rest is cut off. The size is checked first because
  // resize would fill a short list with empty strings.
  ASSERT_GE(marks.size(), expected.size());
  marks.resize(expected.size());
  EXPECT_EQ(marks, expected);
  const std::string freeing = "Freeing the RIZE Viraro server process for '" + gguf_a().id + "' (" + alias +
                              ") now that its alias is disabled \u2014 disabling routing and freeing resources are "
                              "two different guarantees, both required, so a disabled model doesn't stay resident, "
                              "holding memory with nothing routing to it";
  // Only its presence is checked, not its place among the other lines.
  EXPECT_NE(std::find(lines.begin(), lines.end(), freeing), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Pinned model " + alias + " \u2014 exempt from idle-unload"),
            lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "Unpinned model " + alias + " \u2014 idle-unload applies to it again"),
      lines.end());
}

// The change is made in memory and counts even when the save fails. The routes report this as 200
// with a warning, where a working save would give 204. Only the start of each warning is compared,
// since the rest is the system's own reason.
TEST_F(RoutingHttp, FailedSavesAnswerWarningsAndKeepTheChange) {
  const std::string alias = gguf_a().claude_alias;
  break_saves();
  auto pinned = post("/api/models/" + alias + "/pin");
  EXPECT_EQ(pinned.status, 200u);
  EXPECT_TRUE(json::parse(pinned.body)
                  .value()["warning"]
                  .get<std::string>()
                  .starts_with("pinned, but couldn't persist to disk: "))
      << pinned.body;
  EXPECT_TRUE(ctx().state->is_pinned(alias));
  EXPECT_TRUE(json::parse(post("/api/models/" + alias + "/unpin").body)
                  .value()["warning"]
                  .get<std::string>()
                  .starts_with("unpinned, but couldn't persist to disk: "));
  // This answer has a body anyway, so the warning joins the stream count instead of replacing it.
  auto disabled = json::parse(post("/api/models/" + alias + "/disable").body).value();
  EXPECT_EQ(disabled["activeStreams"], 0);
  EXPECT_TRUE(disabled["warning"].get<std::string>().starts_with("disabled, but couldn't persist to disk: "));
  EXPECT_TRUE(ctx().state->is_disabled(alias));
  EXPECT_TRUE(json::parse(post("/api/models/" + alias + "/enable").body)
                  .value()["warning"]
                  .get<std::string>()
                  .starts_with("enabled, but couldn't persist to disk: "));
  auto effort = post("/api/models/" + alias + "/reasoning-effort", R"({"level":"low"})");
  EXPECT_EQ(effort.status, 200u);
  EXPECT_TRUE(json::parse(effort.body)
                  .value()["warning"]
                  .get<std::string>()
                  .starts_with("applied, but couldn't persist to disk: "));
  EXPECT_EQ(ctx().state->reasoning_effort_override(alias), "low");
  const auto lines = summaries("state");
  ASSERT_FALSE(lines.empty());
  // The newest two lines belong to the last two requests, effort first and Enable second.
  EXPECT_TRUE(lines[0].starts_with("Couldn't persist reasoning-effort override for " + alias + ": ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Enabled model " + alias +
                                   " in memory (reachable now), but couldn't persist to "
                                   "disk: "))
      << lines[1];
}

TEST_F(RoutingHttp, ReasoningEffortRoute) {
  const std::string alias = gguf_a().claude_alias;
  const std::string path = "/api/models/" + alias + "/reasoning-effort";
  // Only the content type is sent, so the valid body cannot make up for the missing key.
  EXPECT_EQ(send("POST", path, {{"content-type", "application/json"}}, R"({"level":"low"})").status, 401u);
  auto high = post(path, R"({"level":"High"})");
  EXPECT_EQ(high.status, 400u);
  // Levels are matched exactly, capital letters included. Here "error" is a plain string, not the
  // object with message and type that the unknown-model answer has.
  EXPECT_EQ(high.body,
            "{\"error\":\"invalid reasoning effort level \\\"High\\\" \u2014 must be one of "
            "[\\\"off\\\", \\\"low\\\", \\\"medium\\\", \\\"high\\\"]\"}");
  // A repeated member is refused as invalid JSON, so neither "low" nor "high" wins silently.
  auto twice = post(path, R"({"level":"low","level":"high"})");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_NE(twice.body.find("Invalid JSON body: "), std::string::npos) << twice.body;
  EXPECT_EQ(post("/api/models/claude-nobody/reasoning-effort", R"({"level":"medium"})").status, 404u);
  // The 404 must also leave nothing behind: an override stored for an unknown alias would apply if
  // that name appeared later.
  EXPECT_FALSE(ctx().state->reasoning_effort_override("claude-nobody").has_value());

  EXPECT_EQ(post(path, R"({"level":"medium"})").status, 204u);
  EXPECT_EQ(ctx().state->reasoning_effort_override(alias), "medium");
  // "off" is a level of its own and not a way to clear the override; it gets its own log line,
  // which is looked for at the end.
  EXPECT_EQ(post(path, R"({"level":"off"})").status, 204u);
  // A null level, an empty object and an object with only other members all mean the same: no
  // override.
  for (const char* clear : {R"({"level":null})", "{}", R"({"other":1})"}) {
    SCOPED_TRACE(clear);
    // Set again in each round, so that each clearing body has something to remove. Without this
    // the second and third would pass even if they did nothing.
    EXPECT_EQ(post(path, R"({"level":"high"})").status, 204u);
    EXPECT_EQ(post(path, clear).status, 204u);
    EXPECT_FALSE(ctx().state->reasoning_effort_override(alias).has_value());
  }
  const auto lines = summaries("state");
  ASSERT_GE(lines.size(), 4u);
  // The last round of the loop wrote the two newest lines: the cap at "high", then its removal on
  // top.
  EXPECT_EQ(lines[0], "Removed " + alias + "'s reasoning cap \u2014 each client chooses its own");
  EXPECT_EQ(lines[1], "Capped " + alias +
                          "'s reasoning at \"high\" for every client \u2014 a client can ask for less, "
                          "never more");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Set " + alias + "'s reasoning to off for every client"),
            lines.end());
}

// A name or level far longer than any real one is refused by an excerpt of it, not echoed whole.
TEST_F(RoutingHttp, LongValuesAreRefusedByAnExcerpt) {
  const std::string name(60'000, 'x');
  // The excerpt is 64 characters and an ellipsis inside the quotes, with the full length after
  // them, so 60000 characters shrink to a short message that still tells how long the value was.
  const std::string quoted = "'" + std::string(64, 'x') + "\u2026' (60000 characters)";
  struct Case {
    Reply reply;
    unsigned status;
    std::string message;
  };
  // The requests are sent while this array is built; the loop below only compares the replies.
  const Case cases[] = {
      {post("/api/models/" + name + "/pin"), 404, "Zorvane: No model registered for " + quoted},
      {post("/api/models/" + name + "/reasoning-effort", R"({"level":"low"})"), 404,
       "Zorvane: No model registered for " + quoted},
      {switch_to(name), 404, "Zorvane: " + quoted + " isn't a known onboarded model."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.message;
    EXPECT_EQ(json::parse(c.reply.body).value()["error"]["message"], c.message);
  }
  // The alias is a real one, so the request gets past the model lookup and the level is what is
  // refused. A level is quoted with double quotes, a name with single ones.
  auto level = post("/api/models/" + gguf_a().claude_alias + "/reasoning-effort", R"({"level":")" + name + R"("})");
  EXPECT_EQ(level.status, 400u);
  EXPECT_EQ(json::parse(level.body).value()["error"],
            "invalid reasoning effort level \"" + std::string(64, 'x') +
                "\u2026\" (60000 characters) \u2014 must be one of [\"off\", \"low\", \"medium\", \"high\"]");
}

// The row has a catalog model's id but an alias that is in no catalog, so the 204 is possible only
// if the lookup also goes through the rows of running engines. The row must be there before the
// request.
TEST_F(RoutingHttp, AliasKnownOnlyByARunningEngineRowIsAccepted) {
  auto row = engines_.llama->row_for(gguf_a().id);
  row.claude_alias = "claude-served-only";
  engines_.llama->run(row);
  EXPECT_EQ(post("/api/models/claude-served-only/pin").status, 204u);
}

}  // namespace
}  // namespace zv::admission
