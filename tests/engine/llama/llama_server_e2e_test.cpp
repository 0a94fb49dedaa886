// The real llama-server with a tiny random-weight GGUF and its vision projector, placed where the built-in
// catalog row expects its files: start through the route, running with the engine's own figures, stop, a kill
// from outside, a second start while one runs, and the shutdown kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "admission/admission_services.hpp"
#include "admission/per_model_admission.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/llama/llama_supervisor.hpp"
#include "engine/local_engine.hpp"
#include "engine/mlx/mlx_engine.hpp"
#include "engine/mlx/mlx_supervisor.hpp"
#include "engine/shared_start.hpp"
#include "json/json.hpp"
#include "platform/fixed_machine.hpp"
#include "platform/process_table.hpp"
#include "settings/guard_settings.hpp"
#include "state/app_state.hpp"
#include "support/held_threads.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/reply_checks.hpp"
#include "support/sent_together.hpp"
#include "support/streaming_client.hpp"
#include "support/tiny_gguf.hpp"
#include "support/wait_until.hpp"

namespace zv::engine::llama {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RealLlamaServerTest : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override {
    auto options = engine_options();
    options.supervisor_tick = 0s;  // the tests run supervisor ticks themselves
    set_up_engine_gateway(
        {.context_length = testing::kTinyContextLength,
         .ends_replies_at_once = false,
         .client_routes = false,
         .model_running = false,
         .with_engine = [&](context::GatewayConfig& config) { killer_ = config.child_killers.engine_children; }},
        {}, std::move(options));
  }

  json::Value status_all() { return json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value(); }

  // The engine loads on real time: waits until the status leaves "starting".
  json::Value wait_for_state_other_than(const std::vector<std::string>& states) {
    json::Value all;
    testing::wait_until(
        [&] {
          all = status_all();
          return !all.empty() && std::ranges::find(states, all[0]["state"].get<std::string>()) == states.end();
        },
        120s);
    return all.empty() ? json::Value() : all[0];
  }

  pid_t engine_pid() { return manager_->find_instance(spec().id)->child_slot()->pid(); }

  std::function<void()> killer_;
};

TEST_F(RealLlamaServerTest, StartRunningStopCrashAndShutdown) {
  const auto target = "/api/llama/server/start?model_id=" + spec().id +
                      "&context_override=" + std::to_string(testing::kTinyContextLength);
  auto accepted = send("POST", target, auth());
  ASSERT_EQ(accepted.status, 202u);
  EXPECT_EQ(accepted.body, R"({"started":true})");
  // The instance reads "stopped" until the start task begins, then "starting".
  auto status = wait_for_state_other_than({"stopped", "starting"});
  ASSERT_EQ(status["state"], "running") << json::dump(status);
  EXPECT_EQ(status["port"], block_.first);
  EXPECT_EQ(status["real_n_ctx_per_slot"], testing::kTinyContextLength / spec().n_slots);
  EXPECT_GT(status["live_rss_bytes"].get<std::uint64_t>(), 0u);
  const auto flags = status["tuning"]["flags"].get<std::vector<std::string>>();
  // The flags the engine really received close the gateway's part of its command line (the test's wrapper adds
  // its thread counts after them).
  const auto command = platform::pid_command_line(engine_pid()).value_or("");
  std::string joined;
  for (const auto& f : flags) joined += " " + f;
  EXPECT_TRUE(command.ends_with(joined + " " + std::string(testing::kEngineThreadArgs))) << command;
  EXPECT_EQ(command.find(manager_->find_instance(spec().id)->api_key()), std::string::npos);
  EXPECT_NE(std::find(flags.begin(), flags.end(), "--cache-ram"), flags.end());
  EXPECT_NE(std::find(flags.begin(), flags.end(), "--no-cache-idle-slots"), flags.end());
  // The engine reported the projector loaded: the vision record is stored.
  EXPECT_TRUE(ctx().state->vision_check_status(spec().claude_alias).has_value());
  const pid_t first = engine_pid();
  ASSERT_NE(first, 0);

  // A second start while one runs is ignored.
  EXPECT_EQ(send("POST", target, auth()).status, 202u);
  const auto ignored = "Start requested for '" + spec().id + "' while it is already running \u2014 ignored.";
  auto has_ignored = [&] {
    for (const auto& e : ctx().log->list()) {
      if (e.summary == ignored) return true;
    }
    return false;
  };
  EXPECT_TRUE(testing::wait_until(has_ignored, 30s));
  EXPECT_EQ(engine_pid(), first);

  auto stopped = send("POST", "/api/llama/server/stop?model_id=" + spec().id, auth());
  EXPECT_EQ(stopped.body, R"({"stopped":true})");
  EXPECT_NE(::kill(first, 0), 0);

  // Started again and killed from outside: failed with the unexpected-stop text.
  ASSERT_EQ(send("POST", target, auth()).status, 202u);
  ASSERT_EQ(wait_for_state_other_than({"stopped", "starting"})["state"], "running");
  ASSERT_EQ(::kill(engine_pid(), SIGKILL), 0);
  status = wait_for_state_other_than({"running"});
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["error"],
            "the local RIZE Viraro stopped unexpectedly (the process exited on its own) \u2014 check `journalctl -k` "
            "for a real crash (e.g. out of memory), then try Load again");

  // Running once more, then the kill the signal task runs at SIGTERM leaves no engine behind.
  ASSERT_EQ(send("POST", target, auth()).status, 202u);
  status = wait_for_state_other_than({"failed", "starting"});
  ASSERT_EQ(status["state"], "running");
  const pid_t last = engine_pid();
  killer_();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        (void)status_all();  // reaps the killed child
        return ::kill(last, 0) != 0;
      },
      10s))
      << "the engine outlived the kill";
}

// Requests, Loads and Vadud1 switches for a model that is loading share its one start, on a machine with room for
// the model once but not twice: nothing is reserved, evicted or started a second time, and a caller that gives up
// (its bound, or a client that hangs up) leaves the start to those still waiting for it. The model is Vadud1's pick,
// which Vadud1 loaded before (it owns it), so that "claude-vadud1" auto-loads it for the clients. The engine is
// held back (the wrapper's `hold`) until the test lets it come up.
class RealLlamaSharedStartTest : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override {
    const std::uint64_t need =
        engine::catalog_entry_for_native_name(context::EngineId::LlamaCpp, spec().id)->memory_bytes;
    machine_->set_total(need * 3 / 2 + 8'000'000'000);
    machine_->set_available(need * 3 / 2 + 8'000'000'000);
    context::GatewayConfig config;
    config.services.machine = machine_;
    set_up_engine_gateway({.ends_replies_at_once = !long_replies_, .model_running = false, .composed = true},
                          std::move(config));
    if (HasFatalFailure() || IsSkipped()) return;
    state::Vadud1State pick;
    pick.active_claude_alias = spec().claude_alias;
    pick.active_engine = state::Vadud1Engine::llama_cpp;
    pick.owned_local_model_id = spec().id;
    ASSERT_TRUE(ctx().state->set_vadud1_state(pick).ok());
    set_wait_secs(20);
    std::ofstream(hold_) << "held";
  }

  void set_wait_secs(std::uint64_t secs) {
    settings::GuardSettingsPatch patch;
    patch.autoload_wait_secs = secs;
    ASSERT_TRUE(ctx().state->set_guard_settings(patch).save.ok());
  }

  static std::string request_body() {
    return R"({"model":"claude-vadud1","max_tokens":4,"messages":[{"role":"user","content":"hi"}]})";
  }
  std::future<testing::Reply> ask() {
    return std::async(std::launch::async, [this] { return send("POST", "/v1/messages", auth(), request_body()); });
  }

  std::size_t launches() {
    std::ifstream in(dir_.path / "launches");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  // Whether `count` callers wait on the model's start.
  bool waiting_for_the_start(std::size_t count) {
    return testing::wait_until([&] { return manager_->starts().waiters(spec().id) == count; }, 30s);
  }
  // The first caller waits once the held engine is launched; its bound counts from before the launch.
  void await_first_caller() {
    ASSERT_TRUE(testing::wait_until([&] { return launches() == 1; }, 60s)) << "the engine was never launched";
    ASSERT_TRUE(waiting_for_the_start(1));
  }
  void release_engine() { fs::remove(hold_); }
  // Loads the held model and sends a Stop of it on `stop_client`: the Stop waits for the start, and the model is being
  // stopped on purpose once this returns.
  void load_then_stop_as_it_starts(testing::StreamingClient& stop_client) {
    const std::size_t launched = launches();
    ASSERT_EQ(send("POST", "/api/llama/server/start" + model_query(), auth()).status, 202u);
    ASSERT_TRUE(testing::wait_until([&] { return launches() == launched + 1; }, 60s));
    ASSERT_TRUE(waiting_for_the_start(1));
    stop_client.request("POST", "/api/llama/server/stop" + model_query(), key());
    ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_notes(spec().id) == 1; }));
  }
  // Whether the model's engine answers its health check (the gateway's readiness poll is about to find it up).
  bool engine_answers_health() {
    const auto instance = manager_->find_instance(spec().id);
    if (!instance || instance->port() == 0) return false;
    try {
      return testing::send_request(instance->port(), "GET", "/health").status == 200u;
    } catch (const std::exception&) {
      return false;  // not listening yet
    }
  }

  bool logged(const std::string& category, const std::string& prefix) {
    for (const auto& line : log_lines_with(category)) {
      if (line.summary.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // A request by the model's own alias (auto-load is off, as it always is for a model named directly).
  std::future<testing::Reply> ask_by_alias() {
    const json::Value body = {{"model", spec().claude_alias},
                              {"max_tokens", 4},
                              {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}};
    return std::async(std::launch::async,
                      [this, body] { return send("POST", "/v1/messages", auth(), json::dump(body)); });
  }
  // The Live Log keeps its newest lines only: what was written after the line `after` is told by the lines' ids.
  std::uint64_t newest_log_id() {
    const auto lines = ctx().log->list();
    return lines.empty() ? 0 : std::ranges::max(lines, {}, &log::LogEntry::id).id;
  }
  // The stop lines written after the line `after` that end with `ending`.
  std::size_t stop_lines_after(std::uint64_t after, const std::string& ending) {
    return std::ranges::count_if(log_lines_with("llama_server"), [&](const auto& e) {
      return e.id > after && e.summary.starts_with("Stop requested for ") && e.summary.ends_with(ending);
    });
  }
  // A round of the MLX engine's supervisor, which also clears a disabled Vadud1 pick on either engine.
  void mlx_supervisor_round() { mlx_supervisor_round_in_background().get(); }
  std::future<void> mlx_supervisor_round_in_background() {
    const auto mlx = std::dynamic_pointer_cast<engine::mlx::MlxEngineRuntime>(ctx().services.engines->mlx.runtime);
    return boost::asio::co_spawn(
        ctx().executor,
        [this, mlx]() -> boost::asio::awaitable<void> {
          engine::mlx::SupervisorMemory memory;
          co_await engine::mlx::supervisor_tick(ctx(), *mlx->manager(), memory);
        },
        boost::asio::use_future);
  }
  static void expect_told(std::future<testing::Reply>& reply, const std::string& text) {
    const auto told = reply.get();
    EXPECT_EQ(told.status, 503u) << told.body;
    EXPECT_NE(told.body.find(text), std::string::npos) << told.body;
  }

  // Another general GGUF model of the same engine build, for a Vadud1 switch away from the tiny one.
  static const models::LlamaModelSpec& other() {
    return *std::ranges::find_if(models::LLAMA_CATALOG, [](const auto& row) {
      return row.id != spec().id && row.role == models::ModelRole::primary && row.engine_build == spec().engine_build;
    });
  }
  settings::ServerState model_state() {
    const auto instance = manager_->find_instance(spec().id);
    return instance ? instance->status().state : settings::ServerState::stopped;
  }
  // Whether a Live Log line of the llama.cpp engine written after the line `after` starts with `prefix`.
  bool engine_line_after(std::uint64_t after, const std::string& prefix) {
    return std::ranges::any_of(log_lines_with("llama_server"),
                               [&](const auto& e) { return e.id > after && e.summary.starts_with(prefix); });
  }

  std::shared_ptr<testing::FixedMachine> machine_ = std::make_shared<testing::FixedMachine>();
  fs::path hold_ = dir_.path / "hold";
  // Set before SetUp: the model writes every reply until its budget runs out, so a large one keeps it busy.
  bool long_replies_ = false;
};

// A second client's request for the model that a first client's auto-load is loading joins that start (before,
// it was refused at once: the first load's own reservation left no room). The first client gives up, at its bound
// or by hanging up; the start goes on for the second, which is served once the engine comes up. One engine ran.
class RealLlamaFirstCallerGivesUpTest : public RealLlamaSharedStartTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RealLlamaFirstCallerGivesUpTest, ASecondClientJoinsTheLoadAndOutlastsTheFirst) {
  {
    const bool first_hangs_up = GetParam();
    std::optional<std::future<testing::Reply>> first_reply;
    testing::StreamingClient first_client(port_);
    if (first_hangs_up) {
      first_client.post("/v1/messages", key(), request_body());
    } else {
      first_reply = ask();
    }
    await_first_caller();
    set_wait_secs(1000);
    auto second = ask();
    if (!waiting_for_the_start(2)) {
      // Everything still waiting is let through before the test ends.
      release_engine();
      clock_->advance(2000s);
      FAIL() << "the second request did not wait for the load: " << second.get().body;
    }
    if (first_hangs_up) {
      first_client.hang_up();
      ASSERT_TRUE(waiting_for_the_start(1));
    } else {
      clock_->advance(20s);
      const auto gave_up = first_reply->get();
      EXPECT_EQ(gave_up.status, 503u);
      EXPECT_NE(gave_up.body.find("didn't finish loading within 20s"), std::string::npos) << gave_up.body;
    }
    EXPECT_FALSE(logged(
        "inference", "'" + spec().claude_alias + "' didn't finish loading within 20s \u2014 stopping the half-started"))
        << "the start was given up while another request waited for it";
    release_engine();
    const auto served = second.get();
    EXPECT_EQ(served.status, 200u) << served.body;
    EXPECT_EQ(launches(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(FirstCaller, RealLlamaFirstCallerGivesUpTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HangsUp" : "ReachesItsBound"; });

// A dashboard Load of the model a client's auto-load is loading joins that start, and its reply says so: no second
// reservation (and so no "Loading anyway" warning), and the Load, which waits for the start without a bound of its
// own, keeps it going past the client's bound.
TEST_F(RealLlamaSharedStartTest, ALoadOfAModelThatIsLoadingJoinsItsStart) {
  auto client = ask();
  await_first_caller();
  const auto load = send("POST", "/api/llama/server/start" + model_query(), auth());
  ASSERT_EQ(load.status, 202u);
  EXPECT_EQ(json::parse(load.body).value(),
            (json::Value{{"joined", true},
                         {"note", "'" + spec().display_name + "' was already loading, so this Load joined that start."},
                         {"started", true}}));
  ASSERT_TRUE(waiting_for_the_start(2)) << "the Load did not join the start";
  clock_->advance(20s);
  EXPECT_EQ(client.get().status, 503u);
  release_engine();
  ASSERT_TRUE(testing::wait_until(
      [&] { return manager_->find_instance(spec().id)->status().state == settings::ServerState::running; }, 120s));
  EXPECT_FALSE(logged("state", "Loading '" + spec().display_name + "' anyway"));
  EXPECT_EQ(launches(), 1u);
}

// A Vadud1 switch to the pick that a client's auto-load is loading joins that start: it does not stop the model it
// owns as it comes up (before, the waiting client then got "failed to load"), and the client is served.
TEST_F(RealLlamaSharedStartTest, AVadud1SwitchToThePickThatIsLoadingJoinsItsStart) {
  auto client = ask();
  await_first_caller();
  const json::Value to_pick = {{"target_claude_alias", spec().claude_alias}};
  const auto switched = send("POST", "/api/vadud1/switch", auth(), json::dump(to_pick));
  EXPECT_EQ(switched.status, 202u) << switched.body;
  EXPECT_TRUE(waiting_for_the_start(2)) << "the switch did not join the start";
  release_engine();
  const auto served = client.get();
  EXPECT_EQ(served.status, 200u) << served.body;
  EXPECT_EQ(launches(), 1u);
  EXPECT_EQ(manager_->find_instance(spec().id)->status().state, settings::ServerState::running);
}

// A request by the model's own alias, for which auto-load is off, joins a Load under way: nothing is started on the
// user's behalf, the model is loading anyway. Before the Load, and once it failed, the same request is refused.
TEST_F(RealLlamaSharedStartTest, WithAutoLoadOffARequestJoinsTheLoadUnderWay) {
  auto before = ask_by_alias();
  expect_told(before, "Auto-load is off, so Zorvane will not start a model on your behalf");
  ASSERT_EQ(send("POST", "/api/llama/server/start" + model_query(), auth()).status, 202u);
  await_first_caller();
  auto client = ask_by_alias();
  const bool joined = waiting_for_the_start(2);
  release_engine();
  EXPECT_TRUE(joined) << "the request did not wait for the Load";
  const auto served = client.get();
  EXPECT_EQ(served.status, 200u) << served.body;
  EXPECT_EQ(launches(), 1u);
}

// A Stop, a Vadud1 switch to another pick or a Disable of the model's alias, while clients wait for the model to come
// up: the action waits for the start and then stops the model (which does not run on for no one), and each client is
// told why it was not served, not that the model failed to load or did not resolve: those that waited, and one that
// asks after the action was sent (it joins the start, or finds the model being stopped). The action runs to its end
// when its own client hangs up as it waits (a page closed or reloaded right after the click), and a Disable writes no
// stop line of a model that was not running, nor does the supervisors' next round, which clears a disabled pick.
TEST_F(RealLlamaSharedStartTest, ClientsWaitingOnAStartAreToldOfTheStopOrSwitchThatEndedIt) {
  const models::LlamaModelSpec& other = RealLlamaSharedStartTest::other();
  struct Action {
    std::string method, target, body;
  };
  struct Case {
    std::string what;
    Action action;
    std::string told;
    std::string late_told;  // what the request sent after the action is told
  };
  const std::string disabled = "'" + spec().display_name +
                               "' was disabled from the Local Models panel while it was "
                               "loading for this request";
  const std::vector<Case> cases = {
      {"a Stop",
       {"POST", "/api/llama/server/stop" + model_query(), ""},
       "'" + spec().display_name + "' was stopped from the Local Models panel while it was loading for this request",
       ""},
      {"a Vadud1 switch",
       {"POST", "/api/vadud1/switch", json::dump(json::Value{{"target_claude_alias", other.claude_alias}})},
       "'" + spec().display_name + "' was stopped while it was loading for this request: Vadud1 switched from it to '" +
           other.display_name + "'",
       ""},
      {"a Disable of its alias",
       {"POST", "/api/models/" + spec().claude_alias + "/disable", ""},
       disabled,
       "'" + spec().claude_alias + "' is turned off in Zorvane"},
  };
  for (const bool hangs_up : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (hangs_up ? ", its client hanging up" : ""));
      std::ofstream(hold_) << "held";
      state::Vadud1State pick;
      pick.active_claude_alias = spec().claude_alias;
      pick.active_engine = state::Vadud1Engine::llama_cpp;
      pick.owned_local_model_id = spec().id;
      ASSERT_TRUE(ctx().state->set_vadud1_state(pick).ok());
      const std::size_t launched = launches();
      const auto first_line = newest_log_id();
      auto first = ask();
      ASSERT_TRUE(testing::wait_until([&] { return launches() == launched + 1; }, 60s));
      auto second = ask();
      const bool both_wait = waiting_for_the_start(2);
      testing::StreamingClient acting(port_);
      acting.request(c.action.method, c.action.target, key(), c.action.body);
      // The action waits for the start, its note standing for every caller meanwhile.
      const bool action_waits =
          testing::wait_until([&] { return manager_->starts().standing_note(spec().id).has_value(); }, 30s);
      auto late = ask_by_alias();
      const bool late_waits = c.late_told.empty() ? waiting_for_the_start(3) : true;
      if (hangs_up) acting.hang_up();
      release_engine();
      EXPECT_TRUE(both_wait && action_waits && late_waits);
      expect_told(first, c.told);
      expect_told(second, c.told);
      if (c.late_told.empty()) {
        expect_told(late, c.told);
      } else {
        const auto refused = late.get();
        EXPECT_NE(refused.body.find(c.late_told), std::string::npos) << refused.body;
      }
      if (!hangs_up) {
        EXPECT_TRUE(acting.read_to_end(30s));
        EXPECT_NE(acting.received.find(" 20"), std::string::npos) << acting.received;
      }
      // The action ends what the start brought up.
      EXPECT_TRUE(testing::wait_until(
          [&] { return manager_->find_instance(spec().id)->status().state == settings::ServerState::stopped; }, 30s))
          << "the model came up and runs on";
      EXPECT_TRUE(testing::wait_until([&] { return !manager_->starts().standing_note(spec().id); }, 30s));
      if (c.what == "a Vadud1 switch") {
        EXPECT_TRUE(testing::wait_until(
            [&] { return ctx().state->get_vadud1_state().active_claude_alias != spec().claude_alias; }, 30s))
            << "the switch was dropped";
      }
      mlx_supervisor_round();
      EXPECT_EQ(stop_lines_after(first_line, "' but nothing was running"), 0u);
      ASSERT_EQ(send("POST", "/api/models/" + spec().claude_alias + "/enable", auth()).status, 204u);
    }
  }
}

// A Load with a context override that joins a start under way is taken, and its reply and the Live Log say that the
// override is ignored, as a Load of a model that already runs is.
TEST_F(RealLlamaSharedStartTest, ALoadWithAContextOverrideThatJoinsAStartSaysTheOverrideIsIgnored) {
  auto client = ask();
  await_first_caller();
  const auto load = send("POST", "/api/llama/server/start" + model_query() + "&context_override=2048", auth());
  EXPECT_EQ(load.status, 202u);
  EXPECT_EQ(json::parse(load.body).value(),
            (json::Value{{"joined", true},
                         {"note", "'" + spec().display_name +
                                      "' was already loading, so this Load joined that start: the context of 2048 "
                                      "tokens is ignored and the model comes up as that start began. Stop it once "
                                      "it's up and load it again to use that context."},
                         {"started", true}}));
  const bool joined = waiting_for_the_start(2);
  release_engine();
  EXPECT_TRUE(joined);
  EXPECT_EQ(client.get().status, 200u);
  EXPECT_TRUE(logged("llama_server", "Start requested for '" + spec().id +
                                         "' with context_override=2048 while it is already starting \u2014 the "
                                         "override is ignored"));
}

// A Delete of a model whose start has begun is refused from the start's first step, the model's claim (held here
// as a request's auto-load holds it while it decides), before the row says "starting": the files stay.
TEST_F(RealLlamaSharedStartTest, ADeleteIsRefusedFromTheFirstStepOfAStart) {
  const auto model_file = models::llama_catalog::model_path(dir_.path / "data", spec());
  {
    const auto claiming = [this]() -> boost::asio::awaitable<std::optional<async::SharedFlights::Entry>> {
      auto entering = manager_->starts().enter(spec().id);
      co_return co_await std::move(entering);
    };
    const auto claim = boost::asio::co_spawn(ctx().executor, claiming, boost::asio::use_future).get();
    ASSERT_FALSE(claim->joined());
    const auto refused = send("DELETE", "/api/llama/provision" + model_query(), auth());
    EXPECT_EQ(refused.status, 409u) << refused.body;
    EXPECT_EQ(json::parse(refused.body).value()["error"],
              "Stop the model first \u2014 deleting its files while it's running or loading isn't safe.");
    EXPECT_TRUE(fs::exists(model_file));
  }
  EXPECT_EQ(send("DELETE", "/api/llama/provision" + model_query(), auth()).body, R"({"deleted":true})");
  EXPECT_FALSE(fs::exists(model_file));
}

// A dashboard Load sent while a Stop of the model waits for its start (its note standing) is taken, and once the
// stop has ended what that start brought up, the Load starts the model anew: it comes up, and the Live Log says it
// starts. It neither joins the start the stop is about to end nor comes to nothing under the stop's note.
TEST_F(RealLlamaSharedStartTest, ALoadSentWhileAStopIsUnderWayStartsTheModelOnceTheStopHasEnded) {
  ASSERT_EQ(send("POST", "/api/llama/server/start" + model_query(), auth()).status, 202u);
  await_first_caller();
  testing::StreamingClient stopping(port_);
  stopping.request("POST", "/api/llama/server/stop" + model_query(), key());
  ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_note(spec().id).has_value(); }));
  const auto began = newest_log_id();
  const auto load = send("POST", "/api/llama/server/start" + model_query(), auth());
  EXPECT_EQ(load.status, 202u);
  EXPECT_EQ(load.body, R"({"started":true})");
  EXPECT_EQ(manager_->starts().waiters(spec().id), 1u) << "the Load joined the start that the stop ends";
  release_engine();
  EXPECT_TRUE(stopping.read_to_end(60s));
  EXPECT_NE(stopping.received.find(R"({"stopped":true})"), std::string::npos) << stopping.received;
  EXPECT_TRUE(testing::wait_until([&] { return model_state() == settings::ServerState::running; }, 120s))
      << "the Load never brought the model up";
  EXPECT_EQ(launches(), 2u);
  EXPECT_TRUE(engine_line_after(began, "Starting the local RIZE Viraro for " + spec().display_name));
}

// Callers of the running tiny model, whose replies run to their budget, when the dashboard stops it, a Vadud1 switch
// moves away from it (the model is Vadud1's own pick) or its alias is disabled.
class RealLlamaRunningModelStopTest : public RealLlamaSharedStartTest {
 protected:
  void SetUp() override {
    long_replies_ = true;
    RealLlamaSharedStartTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    release_engine();
    // The gateway's clock stands still here: every request of a test counts within one burst window.
    settings::GuardSettingsPatch patch;
    patch.llama_dispatch_rate_limit = 100;
    ASSERT_TRUE(ctx().state->set_guard_settings(patch).accepted());
  }

  // An action that stops the model on purpose, and what its callers are told that it reached before they were
  // answered.
  struct Action {
    std::string what, target, body, told;
  };
  std::vector<Action> actions() const {
    const std::string label = "'" + spec().display_name + "'";
    return {
        {"a Stop", "/api/llama/server/stop" + model_query(), "",
         label + " was stopped from the Local Models panel before it could answer this request \u2014 load it again, "
                 "then retry."},
        {"a Vadud1 switch", "/api/vadud1/switch",
         json::dump(json::Value{{"target_claude_alias", other().claude_alias}, {"force", true}}),
         label + " was stopped before it could answer this request: Vadud1 switched from it to '" +
             other().display_name + "'."},
        {"a Disable of its alias", "/api/models/" + spec().claude_alias + "/disable", "",
         label + " was disabled from the Local Models panel before it could answer this request \u2014 enable it "
                 "there, then retry."},
    };
  }

  // The model running as Vadud1's own pick, its alias enabled.
  void run_as_owned_pick() {
    ASSERT_EQ(send("POST", "/api/models/" + spec().claude_alias + "/enable", auth()).status, 204u);
    state::Vadud1State pick;
    pick.active_claude_alias = spec().claude_alias;
    pick.active_engine = state::Vadud1Engine::llama_cpp;
    pick.owned_local_model_id = spec().id;
    ASSERT_TRUE(ctx().state->set_vadud1_state(pick).ok());
    if (model_state() != settings::ServerState::running) start_model();
  }

  // A request by the model's alias with a reply budget of `max_tokens`; a large one keeps the model busy far longer
  // than any wait of these tests.
  std::future<testing::Reply> ask_for(std::uint64_t max_tokens, bool stream = false) {
    const json::Value body = {{"model", spec().claude_alias},
                              {"max_tokens", max_tokens},
                              {"stream", stream},
                              {"messages", json::Value::array({{{"role", "user"}, {"content", "Tell me a story."}}})}};
    return std::async(std::launch::async,
                      [this, body] { return send("POST", "/v1/messages", auth(), json::dump(body)); });
  }
  const admission::PerModelAdmission& admission() { return ctx().services.admission->admission; }
  std::uint32_t failures() { return ctx().services.admission->health.failures(spec().claude_alias); }
};

// The requests queued behind the model's one slot, and the one it serves, when the model is stopped on purpose: each
// is told the action's note, not that the local server could not be reached, and none counts against the model.
TEST_F(RealLlamaRunningModelStopTest, TheRequestsItServesOrQueuesAreToldOfTheStop) {
  for (const auto& action : actions()) {
    SCOPED_TRACE(action.what);
    run_as_owned_pick();
    if (HasFatalFailure()) return;
    const auto counted = failures();
    std::vector<std::future<testing::Reply>> requests;
    requests.push_back(ask_for(12000));
    ASSERT_TRUE(testing::wait_until([&] { return admission().in_flight_count(spec().id) == 1; }));
    requests.push_back(ask_for(4));
    requests.push_back(ask_for(4, true));
    requests.push_back(ask_for(4));
    ASSERT_TRUE(testing::wait_until([&] { return admission().waiting_count(spec().id) == 3; }));
    const auto acted = send("POST", action.target, auth(), action.body);
    EXPECT_LT(acted.status, 300u) << acted.body;
    for (auto& request : requests) expect_told(request, action.told);
    EXPECT_EQ(failures(), counted) << "a deliberate stop was counted against the model";
    EXPECT_TRUE(testing::wait_until([&] { return model_state() == settings::ServerState::stopped; }));
  }
}

// A streamed reply the model is writing when it is stopped on purpose ends with that action's note in the protocol's
// own error form, worded for a reply cut off midway, and its Live Log line says what was done (a warning, not counted
// against the model); a reply whose engine really died keeps the crash wording. A Disable that cut the reply answers
// that no response is in flight, and its Live Log lines say none is either.
TEST_F(RealLlamaRunningModelStopTest, AStreamCutByAnActionIsToldOfTheActionAndOneCutByACrashOfTheCrash) {
  const std::string label = "'" + spec().display_name + "'";
  const std::string crash = "stream read failed mid-response: the connection to the local model server was interrupted";
  struct Cut {
    std::string what, target, body, told;
  };
  const std::vector<Cut> cuts = {
      {"a Stop", "/api/llama/server/stop" + model_query(), "",
       label + " was stopped from the Local Models panel while it was answering this request, so its reply was cut "
               "off \u2014 load it again, then retry."},
      {"a Vadud1 switch", "/api/vadud1/switch",
       json::dump(json::Value{{"target_claude_alias", other().claude_alias}, {"force", true}}),
       label +
           " was stopped while it was answering this request, so its reply was cut off: Vadud1 switched from it to '" +
           other().display_name + "'."},
      {"a Disable of its alias", "/api/models/" + spec().claude_alias + "/disable", "",
       label + " was disabled from the Local Models panel while it was answering this request, so its reply was cut "
               "off \u2014 enable it there, then retry."},
      {"a crash", "", "", crash},
  };
  struct Protocol {
    std::string path, body, first_content;
  };
  const json::Value messages = json::Value::array({{{"role", "user"}, {"content", "Tell me a story."}}});
  const std::vector<Protocol> protocols = {
      {"/v1/messages",
       json::dump(json::Value{
           {"model", spec().claude_alias}, {"max_tokens", 12000}, {"stream", true}, {"messages", messages}}),
       "text_delta"},
      {"/v1/chat/completions",
       json::dump(json::Value{{"model", spec().id}, {"max_tokens", 12000}, {"stream", true}, {"messages", messages}}),
       "\"content\":"},
      {"/v1/responses",
       json::dump(json::Value{
           {"model", spec().id}, {"max_output_tokens", 12000}, {"stream", true}, {"input", "Tell me a story."}}),
       "response.output_text.delta"},
  };
  for (const auto& protocol : protocols) {
    for (const auto& cut : cuts) {
      SCOPED_TRACE(protocol.path + ", " + cut.what);
      run_as_owned_pick();
      if (HasFatalFailure()) return;
      const auto counted = failures();
      const auto began = newest_log_id();
      testing::StreamingClient streaming(port_);
      streaming.post(protocol.path, key(), protocol.body);
      ASSERT_TRUE(streaming.read_until(protocol.first_content, 3, 60s)) << streaming.received;
      if (cut.target.empty()) {
        ASSERT_EQ(::kill(manager_->find_instance(spec().id)->child_slot()->pid(), SIGKILL), 0);
      } else {
        const auto acted = send("POST", cut.target, auth(), cut.body);
        EXPECT_LT(acted.status, 300u) << acted.body;
        if (cut.what == "a Disable of its alias") {
          EXPECT_EQ(acted.body, R"({"activeStreams":0})");
          EXPECT_FALSE(std::ranges::any_of(log_lines_with("state"), [&](const auto& e) {
            return e.id > began && e.summary.find("still in flight") != std::string::npos;
          })) << "the Live Log says a response is still in flight that the Disable cut";
        }
      }
      ASSERT_TRUE(streaming.read_to_end(60s));
      EXPECT_NE(streaming.received.find(cut.told), std::string::npos) << streaming.received;
      if (!cut.target.empty()) {
        EXPECT_EQ(streaming.received.find(crash), std::string::npos) << streaming.received;
      }
      const auto lines = log_lines_with("inference");
      const auto line = std::ranges::find_if(
          lines, [&](const auto& e) { return e.id > began && e.summary.find(cut.told) != std::string::npos; });
      ASSERT_NE(line, lines.end()) << "no Live Log line tells what cut the stream";
      EXPECT_EQ(line->status, cut.target.empty() ? "error" : "warn") << line->summary;
      if (!cut.target.empty()) {
        EXPECT_EQ(failures(), counted) << "a deliberate stop was counted against the model";
      }
      // The status route looks at the engine's process, and finds a killed one gone.
      EXPECT_TRUE(testing::wait_until([&] {
        const auto all = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value();
        return all.empty() || all[0]["state"] != "running";
      }));
      // A crashed model's row is cleared for the next load.
      if (cut.target.empty()) {
        ASSERT_EQ(send("POST", "/api/llama/server/stop" + model_query(), auth()).status, 200u);
      }
    }
  }
}

// Requests that reach the running model while a Stop or a switch away from it is under way (it waits here for the
// engine's process lock, as it does while a load of the model holds it) are told what happened, sent in the same
// moment as a client's parallel calls are: not that the model was stopped while it was loading for them. The model
// runs until the stop has the lock. (A Disable's later requests are refused as turned off.)
TEST_F(RealLlamaRunningModelStopTest, RequestsThatReachItWhileItIsBeingStoppedAreToldWhatHappened) {
  for (const auto& action : actions()) {
    if (action.what == "a Disable of its alias") continue;
    SCOPED_TRACE(action.what);
    run_as_owned_pick();
    if (HasFatalFailure()) return;
    auto held = manager_->find_instance(spec().id)->process_lock().try_lock();
    ASSERT_TRUE(held.has_value());
    testing::StreamingClient acting(port_);
    acting.request("POST", action.target, key(), action.body);
    ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_note(spec().id).has_value(); }));
    auto requests = testing::sent_together(20, [this](std::size_t i) {
      const json::Value body = {{"model", spec().claude_alias},
                                {"max_tokens", 4},
                                {"stream", i % 2 == 1},
                                {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}};
      return send("POST", "/v1/messages", auth(), json::dump(body));
    });
    for (auto& request : requests) expect_told(request, action.told);
    EXPECT_EQ(model_state(), settings::ServerState::running);
    held.reset();
    EXPECT_TRUE(acting.read_to_end(60s));
    EXPECT_NE(acting.received.find(" 20"), std::string::npos) << acting.received;
    EXPECT_TRUE(testing::wait_until([&] { return model_state() == settings::ServerState::stopped; }));
  }
}

// A Load and a Stop of the running model sent in the same moment, many times: the Load is never lost. Whichever came
// first, the Load leaves a line of its own (ignored as the model already ran, or called off by the Stop that came
// after it), or it brings the model up once the Stop has ended.
TEST_F(RealLlamaRunningModelStopTest, ALoadSentWithAStopIsNeverLost) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    run_as_owned_pick();
    if (HasFatalFailure()) return;
    const auto began = newest_log_id();
    const std::vector<std::string> targets = {"/api/llama/server/stop" + model_query(),
                                              "/api/llama/server/start" + model_query()};
    auto sent = testing::sent_together(2, [&](std::size_t i) { return send("POST", targets[i], auth()); });
    EXPECT_EQ(sent[0].get().status, 200u);
    EXPECT_EQ(sent[1].get().status, 202u);
    const auto accounted_for = [&] {
      if (engine_line_after(began, "Start requested for '" + spec().id + "' while it is already running")) return true;
      if (engine_line_after(began, "Start requested for '" + spec().id + "' was called off")) return true;
      return model_state() == settings::ServerState::running && !manager_->starts().busy(spec().id);
    };
    EXPECT_TRUE(testing::wait_until(accounted_for, 120s)) << "the Load came to nothing and said nothing";
  }
}

// A Vadud1 switch whose client closes its connection as soon as it has sent it (a page closed right after the click)
// still switches: its checks, which ask the engines, run past the hang-up too. Many tries.
TEST_F(RealLlamaSharedStartTest, AVadud1SwitchWhoseClientClosesAtOnceStillSwitches) {
  release_engine();
  const json::Value to_pick = {{"target_claude_alias", spec().claude_alias}};
  for (int attempt = 0; attempt < 6; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
    const std::size_t launched = launches();
    {
      testing::StreamingClient switching(port_);
      switching.request("POST", "/api/vadud1/switch", key(), json::dump(to_pick));
      switching.close();
    }
    EXPECT_TRUE(testing::wait_until([&] { return launches() == launched + 1; }, 60s)) << "the switch was dropped";
    EXPECT_TRUE(testing::wait_until(
        [&] {
          return ctx().state->get_vadud1_state().active_claude_alias == spec().claude_alias &&
                 model_state() == settings::ServerState::running;
        },
        120s));
    ASSERT_EQ(send("POST", "/api/llama/server/stop" + model_query(), auth()).status, 200u);
  }
}

// The last of a model's Loads, Stops and Disables decides its state. A Load is sent while the model loads for a first
// Load and a Stop of it waits for that start; then another action, or none. A Stop or Disable that comes after the
// second Load, at any moment before a start of its own has begun, calls it off (the Live Log says so), and no engine is
// launched once it has answered; a Load that comes after the last Stop brings the model up. Each schedule is tried
// several times.
TEST_F(RealLlamaSharedStartTest, TheLastOfItsLoadsStopsAndDisablesDecidesTheModelsState) {
  const std::string stop = "/api/llama/server/stop" + model_query();
  const std::string load = "/api/llama/server/start" + model_query();
  const std::string disable = "/api/models/" + spec().claude_alias + "/disable";
  enum class Last { none, stop_while_the_first_waits, stop_as_the_start_ends, stop_once_the_first_ended, disable };
  struct Schedule {
    std::string what;
    Last last;
  };
  const std::vector<Schedule> schedules = {
      {"no action after the second Load", Last::none},
      {"a Stop while the first Stop waits for the start", Last::stop_while_the_first_waits},
      {"a Stop as the start ends", Last::stop_as_the_start_ends},
      {"a Stop once the first Stop has ended", Last::stop_once_the_first_ended},
      {"a Disable while the first Stop waits for the start", Last::disable},
  };
  ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
  for (const auto& schedule : schedules) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE(schedule.what + ", attempt " + std::to_string(attempt));
      std::ofstream(hold_) << "held";
      const auto began = newest_log_id();
      const std::size_t launched = launches();
      testing::StreamingClient first_stop(port_);
      ASSERT_NO_FATAL_FAILURE(load_then_stop_as_it_starts(first_stop));
      const auto second_load = send("POST", load, auth());
      EXPECT_EQ(second_load.status, 202u);
      EXPECT_EQ(second_load.body, R"({"started":true})");

      testing::StreamingClient last(port_);
      switch (schedule.last) {
        case Last::none: release_engine(); break;
        case Last::stop_while_the_first_waits:
        case Last::disable:
          last.request("POST", schedule.last == Last::disable ? disable : stop, key());
          ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_notes(spec().id) == 2; }));
          release_engine();
          break;
        case Last::stop_as_the_start_ends:
          release_engine();
          last.request("POST", stop, key());
          break;
        case Last::stop_once_the_first_ended:
          release_engine();
          EXPECT_TRUE(first_stop.read_to_end(60s));
          last.request("POST", stop, key());
          break;
      }
      EXPECT_TRUE(first_stop.read_to_end(60s));
      EXPECT_NE(first_stop.received.find(R"({"stopped":true})"), std::string::npos) << first_stop.received;
      std::size_t launched_by_then = 0;
      if (schedule.last != Last::none) {
        EXPECT_TRUE(last.read_to_end(60s));
        EXPECT_NE(last.received.find("HTTP/1.1 200"), std::string::npos) << last.received;
        launched_by_then = launches();
      }
      // The second Load has done all it will: its task has ended.
      EXPECT_TRUE(testing::wait_until(
          [&] { return manager_->starts().arrivals(spec().id) == 0 && !manager_->starts().busy(spec().id); }, 120s));
      const bool called_off = engine_line_after(began, "Start requested for '" + spec().id + "' was called off");
      if (schedule.last == Last::none) {
        EXPECT_EQ(model_state(), settings::ServerState::running) << "the Load after the last Stop was lost";
        EXPECT_EQ(launches(), launched + 2);
        EXPECT_FALSE(called_off);
      } else {
        EXPECT_EQ(model_state(), settings::ServerState::stopped) << "the model runs after the last Stop or Disable";
        EXPECT_EQ(launches(), launched_by_then) << "an engine was launched after the last Stop or Disable answered";
        // A Stop or Disable that came while the Load still waited for the first Stop calls it off.
        if (schedule.last == Last::stop_while_the_first_waits || schedule.last == Last::disable) {
          EXPECT_TRUE(called_off);
        }
      }
      if (schedule.last == Last::disable) {
        EXPECT_TRUE(ctx().state->is_disabled(spec().claude_alias));
        ASSERT_EQ(send("POST", "/api/models/" + spec().claude_alias + "/enable", auth()).status, 204u);
      }
      if (model_state() != settings::ServerState::stopped) {
        ASSERT_EQ(send("POST", stop, auth()).status, 200u);
      }
    }
  }
}

// A Load or a Vadud1 switch sent while a Stop waits for the model's start waits for that Stop however long the start
// takes: with the auto-load wait at 20 s and the first start held 25 s past the second action, the second action still
// launches the model and brings it up (as the new pick, for a switch). The wait has a bound of its own, which is not
// the auto-load wait.
TEST_F(RealLlamaSharedStartTest, ALoadOrSwitchQueuedBehindASlowStopIsNotCutByTheAutoLoadWait) {
  const std::string stop = "/api/llama/server/stop" + model_query();
  const std::string load = "/api/llama/server/start" + model_query();
  const json::Value to_pick = {{"target_claude_alias", spec().claude_alias}};
  for (const bool by_switch : {false, true}) {
    SCOPED_TRACE(by_switch ? "a switch" : "a Load");
    ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
    std::ofstream(hold_) << "held";
    const auto began = newest_log_id();
    const std::size_t launched = launches();
    testing::StreamingClient first_stop(port_);
    ASSERT_NO_FATAL_FAILURE(load_then_stop_as_it_starts(first_stop));
    const auto second =
        by_switch ? send("POST", "/api/vadud1/switch", auth(), json::dump(to_pick)) : send("POST", load, auth());
    EXPECT_EQ(second.status, 202u) << second.body;
    // The second action's task begins its wait before the clock moves past the auto-load wait.
    std::this_thread::sleep_for(200ms);
    clock_->advance(25s);
    release_engine();
    EXPECT_TRUE(first_stop.read_to_end(60s));
    EXPECT_TRUE(testing::wait_until(
        [&] { return manager_->starts().arrivals(spec().id) == 0 && !manager_->starts().busy(spec().id); }, 120s));
    EXPECT_EQ(launches(), launched + 2) << "the second action gave up before the Stop it waited for had ended";
    EXPECT_EQ(model_state(), settings::ServerState::running);
    EXPECT_FALSE(engine_line_after(began, "Start requested for '" + spec().id + "' gave up"));
    if (by_switch) {
      const auto pick = ctx().state->get_vadud1_state();
      EXPECT_EQ(pick.active_claude_alias, spec().claude_alias) << pick.last_switch_error.value_or("");
    }
    if (model_state() != settings::ServerState::stopped) {
      ASSERT_EQ(send("POST", stop, auth()).status, 200u);
    }
  }
}

// The same holds for a Vadud1 switch to the model: sent while a Stop waits for the model's start, it waits for that
// Stop and then brings the model up as the new pick; a Stop after it calls it off, and its last switch error says so.
TEST_F(RealLlamaSharedStartTest, AVadud1SwitchSentWhileAStopWaitsForTheStartIsTheLastActionOrCalledOff) {
  const std::string stop = "/api/llama/server/stop" + model_query();
  const json::Value to_pick = {{"target_claude_alias", spec().claude_alias}};
  for (const bool stopped_after : {false, true}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE(std::string(stopped_after ? "a Stop after the switch" : "nothing after the switch") + ", attempt " +
                   std::to_string(attempt));
      ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
      std::ofstream(hold_) << "held";
      const auto began = newest_log_id();
      const std::size_t launched = launches();
      testing::StreamingClient first_stop(port_);
      ASSERT_NO_FATAL_FAILURE(load_then_stop_as_it_starts(first_stop));
      const auto switched = send("POST", "/api/vadud1/switch", auth(), json::dump(to_pick));
      EXPECT_EQ(switched.status, 202u);
      EXPECT_EQ(switched.body, R"({"status":"switching"})");
      testing::StreamingClient last(port_);
      if (stopped_after) {
        last.request("POST", stop, key());
        ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_notes(spec().id) == 2; }));
      }
      release_engine();
      EXPECT_TRUE(first_stop.read_to_end(60s));
      if (stopped_after) {
        EXPECT_TRUE(last.read_to_end(60s));
      }
      EXPECT_TRUE(testing::wait_until(
          [&] { return manager_->starts().arrivals(spec().id) == 0 && !manager_->starts().busy(spec().id); }, 120s));
      const auto pick = ctx().state->get_vadud1_state();
      if (stopped_after) {
        EXPECT_EQ(model_state(), settings::ServerState::stopped);
        EXPECT_EQ(launches(), launched + 1);
        EXPECT_EQ(pick.last_switch_error, switch_called_off_text(spec().display_name));
        // Called off, as a Load is: a warning, not a failed switch.
        const auto lines = log_lines_with("vadud1");
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const auto& e) {
          return e.id > began && e.status == "warn" && e.summary == switch_called_off_text(spec().display_name);
        }));
        EXPECT_FALSE(std::ranges::any_of(lines, [&](const auto& e) {
          return e.id > began && e.summary.starts_with("Vadud1 switch to '" + spec().claude_alias + "' failed");
        }));
      } else {
        EXPECT_EQ(model_state(), settings::ServerState::running) << pick.last_switch_error.value_or("");
        EXPECT_EQ(pick.active_claude_alias, spec().claude_alias);
        EXPECT_FALSE(pick.last_switch_error.has_value()) << *pick.last_switch_error;
        ASSERT_EQ(send("POST", stop, auth()).status, 200u);
      }
    }
  }
}

// A Disable and then an Enable of the model's alias while it loads: the Disable's line comes first in the Live Log,
// whose last word about the model is then the Enable's, as it is the user's.
TEST_F(RealLlamaSharedStartTest, ADisableAndThenAnEnableDuringAStartAreLoggedInTheirOrder) {
  const std::string alias = spec().claude_alias;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    std::ofstream(hold_) << "held";
    const std::size_t launched = launches();
    ASSERT_EQ(send("POST", "/api/llama/server/start" + model_query(), auth()).status, 202u);
    ASSERT_TRUE(testing::wait_until([&] { return launches() == launched + 1; }, 60s));
    testing::StreamingClient disabling(port_);
    disabling.request("POST", "/api/models/" + alias + "/disable", key());
    ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_note(spec().id).has_value(); }));
    ASSERT_EQ(send("POST", "/api/models/" + alias + "/enable", auth()).status, 204u);
    release_engine();
    EXPECT_TRUE(disabling.read_to_end(60s));
    const auto state_lines = log_lines_with("state");
    const auto newest_with = [&](const std::string& prefix) {
      std::uint64_t id = 0;
      for (const auto& line : state_lines) {
        if (line.summary.starts_with(prefix)) id = std::max(id, line.id);
      }
      return id;
    };
    const auto disabled = newest_with("Disabled model " + alias);
    const auto enabled = newest_with("Enabled model " + alias);
    EXPECT_NE(disabled, 0u);
    EXPECT_GT(enabled, disabled) << "the Disable's line was written after the Enable's";
    EXPECT_FALSE(ctx().state->is_disabled(alias));
    EXPECT_TRUE(testing::wait_until([&] { return !manager_->starts().busy(spec().id); }, 60s));
    if (model_state() != settings::ServerState::stopped) {
      ASSERT_EQ(send("POST", "/api/llama/server/stop" + model_query(), auth()).status, 200u);
    }
  }
}

// A request that joined a dashboard Load, whose model's alias is disabled the moment the engine comes up (before the
// Disable's note can reach it), is told of the Disable, not that something unreachable happened.
TEST_F(RealLlamaSharedStartTest, ARequestWhoseModelIsDisabledAsItComesUpIsToldOfTheDisable) {
  ASSERT_EQ(send("POST", "/api/llama/server/start" + model_query(), auth()).status, 202u);
  await_first_caller();
  auto request = ask_by_alias();
  ASSERT_TRUE(waiting_for_the_start(2));
  ASSERT_TRUE(
      ctx()
          .state
          ->disable_model_with_llama_context_override(spec().claude_alias, state::DisableReason::manual, std::nullopt)
          .ok());
  release_engine();
  expect_told(request, "'" + spec().display_name +
                           "' was disabled from the Local Models panel while it was loading for this request");
  ASSERT_EQ(send("POST", "/api/models/" + spec().claude_alias + "/enable", auth()).status, 204u);
  EXPECT_EQ(send("POST", "/api/llama/server/stop" + model_query(), auth()).status, 200u);
}

// A Vadud1 switch whose start a Stop or a Disable of its pick cuts off as it loads is a warning that names the action
// (its stop of the model is the user's doing), not a failed switch.
TEST_F(RealLlamaSharedStartTest, ASwitchWhoseStartAStopOrDisableCutsOffIsAWarningThatNamesIt) {
  const std::string alias = spec().claude_alias;
  struct Case {
    std::string what, target, tag;
  };
  const std::vector<Case> cases = {
      {"a Stop", "/api/llama/server/stop" + model_query(), std::string(kStoppedNoteTag)},
      {"a Disable", "/api/models/" + alias + "/disable", std::string(kDisabledNoteTag)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(hold_) << "held";
    ASSERT_TRUE(ctx().state->set_vadud1_state({}).ok());
    const auto began = newest_log_id();
    const std::size_t launched = launches();
    ASSERT_EQ(
        send("POST", "/api/vadud1/switch", auth(), json::dump(json::Value{{"target_claude_alias", alias}})).status,
        202u);
    ASSERT_TRUE(testing::wait_until([&] { return launches() == launched + 1; }, 60s));
    ASSERT_TRUE(waiting_for_the_start(1));
    testing::StreamingClient acting(port_);
    acting.request("POST", c.target, key());
    ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_note(spec().id).has_value(); }));
    release_engine();
    EXPECT_TRUE(acting.read_to_end(60s));
    ASSERT_TRUE(testing::wait_until([&] { return ctx().state->get_vadud1_state().last_switch_error.has_value(); }));
    const std::string cut_off = switch_cut_off_text(spec().display_name, c.tag);
    EXPECT_EQ(ctx().state->get_vadud1_state().last_switch_error, cut_off);
    const auto lines = log_lines_with("vadud1");
    const auto line = std::ranges::find_if(lines, [&](const auto& e) { return e.id > began; });
    ASSERT_NE(line, lines.end());
    EXPECT_EQ(line->status, "warn");
    EXPECT_EQ(line->summary, cut_off);
    EXPECT_TRUE(testing::wait_until([&] { return model_state() == settings::ServerState::stopped; }, 30s));
    ASSERT_EQ(send("POST", "/api/models/" + alias + "/enable", auth()).status, 204u);
  }
}

// Requests waiting for Vadud1's pick to come up as a Disable of it takes effect, before it has left its note: the
// supervisor's sweep of the disabled pick, running in that moment, leaves the start to end rather than cutting it off
// (its callers would be told only that it failed to load). The Disable waits for the start and tells every caller of
// it; the next sweep clears the pick.
TEST_F(RealLlamaSharedStartTest, TheVadud1SweepLeavesAStartUnderWayToTheDisableThatWaitsForIt) {
  const std::string alias = spec().claude_alias;
  const auto began = newest_log_id();
  std::vector<std::future<testing::Reply>> waiting;
  waiting.push_back(ask());
  await_first_caller();
  for (int i = 0; i < 3; ++i) waiting.push_back(ask_by_alias());
  ASSERT_TRUE(waiting_for_the_start(4));
  ASSERT_TRUE(
      ctx().state->disable_model_with_llama_context_override(alias, state::DisableReason::manual, std::nullopt).ok());
  auto round = mlx_supervisor_round_in_background();
  EXPECT_EQ(round.wait_for(10s), std::future_status::ready) << "the sweep waits on the start to stop its model";
  EXPECT_EQ(ctx().state->get_vadud1_state().active_claude_alias, alias) << "the pick was cleared as it loaded";
  testing::StreamingClient disabling(port_);
  disabling.request("POST", "/api/models/" + alias + "/disable", key());
  ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_note(spec().id).has_value(); }));
  release_engine();
  const std::string disabled =
      "'" + spec().display_name + "' was disabled from the Local Models panel while it was loading for this request";
  for (auto& reply : waiting) expect_told(reply, disabled);
  EXPECT_TRUE(disabling.read_to_end(60s));
  round.get();
  EXPECT_TRUE(testing::wait_until([&] { return model_state() == settings::ServerState::stopped; }, 30s));
  mlx_supervisor_round();
  const auto pick = ctx().state->get_vadud1_state();
  EXPECT_FALSE(pick.active_claude_alias.has_value());
  EXPECT_EQ(pick.last_switch_error, "the active model was disabled");
  EXPECT_EQ(stop_lines_after(began, "' but nothing was running"), 0u);
  ASSERT_EQ(send("POST", "/api/models/" + alias + "/enable", auth()).status, 204u);
}

// A request whose auto-load has brought the model up, and that is about to be sent to it, when a Disable of its alias
// stops it (the Disable's own, or the supervisor's sweep of the disabled Vadud1 pick): the request is told of the
// Disable, not that the model failed to load. The request is held as it notes the machine it loaded on.
TEST_F(RealLlamaSharedStartTest, ARequestWhoseModelADisableStopsAsItComesUpIsToldOfTheDisable) {
  const std::string alias = spec().claude_alias;
  struct Case {
    std::string what;
    std::function<void()> disable;
  };
  const std::vector<Case> cases = {
      {"the Disable", [&] { EXPECT_EQ(send("POST", "/api/models/" + alias + "/disable", auth()).status, 200u); }},
      {"the sweep of the disabled pick",
       [&] {
         EXPECT_TRUE(
             ctx()
                 .state->disable_model_with_llama_context_override(alias, state::DisableReason::manual, std::nullopt)
                 .ok());
         mlx_supervisor_round();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(hold_) << "held";
    state::Vadud1State pick;
    pick.active_claude_alias = alias;
    pick.active_engine = state::Vadud1Engine::llama_cpp;
    pick.owned_local_model_id = spec().id;
    ASSERT_TRUE(ctx().state->set_vadud1_state(pick).ok());
    machine_->cpu_name_reads.hold();
    const std::size_t launched = launches();
    auto request = ask();
    ASSERT_TRUE(testing::wait_until([&] { return launches() == launched + 1; }, 60s));
    ASSERT_TRUE(waiting_for_the_start(1));
    release_engine();
    const bool held = testing::wait_until([&] { return machine_->cpu_name_reads.waiting() == 1; }, 60s);
    if (held) c.disable();
    machine_->cpu_name_reads.release();
    ASSERT_TRUE(held) << "the request never noted the machine";
    expect_told(request, "'" + spec().display_name +
                             "' was disabled from the Local Models panel while it was loading for this "
                             "request");
    EXPECT_TRUE(testing::wait_until([&] { return model_state() == settings::ServerState::stopped; }, 30s));
    ASSERT_EQ(send("POST", "/api/models/" + alias + "/enable", auth()).status, 204u);
  }
}

// A Disable and then an Enable of the model's alias while requests wait for the model to come up (one loading it,
// one joining that start): the last of the two decides. An Enable during the start revokes the Disable there: the
// requests are served, and the model runs on, enabled, with nothing stopped. An Enable once the start has ended comes
// after the Disable was told to its requests: the Disable stops the model. One as the start ends does either, never
// requests refused as disabled with the model left running. Each schedule is tried several times.
TEST_F(RealLlamaSharedStartTest, AnEnableAfterADisableDuringAStartDecidesWhetherItsRequestsAreServed) {
  const std::string alias = spec().claude_alias;
  const std::string disabled_note =
      "'" + spec().display_name + "' was disabled from the Local Models panel while it was loading for this request";
  enum class Enable { during_the_start, as_the_start_ends, once_the_start_ended };
  const std::vector<std::pair<std::string, Enable>> schedules = {
      {"the Enable during the start", Enable::during_the_start},
      {"the Enable as the start ends", Enable::as_the_start_ends},
      {"the Enable once the start ended", Enable::once_the_start_ended},
  };
  for (const auto& [what, enable] : schedules) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE(what + ", attempt " + std::to_string(attempt));
      std::ofstream(hold_) << "held";
      const auto began = newest_log_id();
      const std::size_t launched = launches();
      auto loading = ask();
      ASSERT_TRUE(testing::wait_until([&] { return launches() == launched + 1; }, 60s));
      ASSERT_TRUE(waiting_for_the_start(1));
      auto joining = ask_by_alias();
      ASSERT_TRUE(waiting_for_the_start(2));
      testing::StreamingClient disabling(port_);
      disabling.request("POST", "/api/models/" + alias + "/disable", key());
      ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_note(spec().id).has_value(); }));
      const auto enabled = [&] { EXPECT_EQ(send("POST", "/api/models/" + alias + "/enable", auth()).status, 204u); };
      switch (enable) {
        case Enable::during_the_start:
          enabled();
          release_engine();
          break;
        case Enable::as_the_start_ends:
          // The start ends a few milliseconds after the engine first answers its health check (the Disable may have
          // stopped it before it is seen to answer).
          release_engine();
          ASSERT_TRUE(
              testing::wait_until([&] { return engine_answers_health() || !manager_->starts().busy(spec().id); }, 60s));
          std::this_thread::sleep_for(std::chrono::milliseconds(2 * attempt));
          enabled();
          break;
        case Enable::once_the_start_ended:
          release_engine();
          ASSERT_TRUE(testing::wait_until([&] { return !manager_->starts().busy(spec().id); }, 60s));
          enabled();
          break;
      }
      std::vector<testing::Reply> replies = {loading.get(), joining.get()};
      EXPECT_TRUE(disabling.read_to_end(60s));
      EXPECT_NE(disabling.received.find("HTTP/1.1 200"), std::string::npos) << disabling.received;
      EXPECT_TRUE(testing::wait_until(
          [&] { return !manager_->starts().busy(spec().id) && manager_->starts().standing_notes(spec().id) == 0; }));
      const bool served = testing::all_served_or_all_refused(replies, disabled_note);
      if (enable != Enable::as_the_start_ends) {
        EXPECT_EQ(served, enable == Enable::during_the_start);
      }
      EXPECT_FALSE(ctx().state->is_disabled(alias));
      const bool freed = std::ranges::any_of(log_lines_with("state"), [&](const auto& e) {
        return e.id > began && e.summary.starts_with("Freeing the RIZE Viraro server process for '" + spec().id + "'");
      });
      EXPECT_EQ(freed, !served);
      EXPECT_EQ(model_state(), served ? settings::ServerState::running : settings::ServerState::stopped)
          << (served ? "the requests were served and the model stopped"
                     : "the requests were refused as disabled "
                       "and the model left running");
      if (model_state() != settings::ServerState::stopped) {
        ASSERT_EQ(send("POST", "/api/llama/server/stop" + model_query(), auth()).status, 200u);
      }
    }
  }
}

// A Disable and then an Enable of the model's alias while requests wait for the model to come up (one through Vadud1
// loading it, one streamed by the alias joining that start): the Enable takes the Disable back, the requests are
// served, and the Disable, which answers once the start has ended, counts none of their replies as left in flight
// after it (no Abort/Wait choice is to come for an enabled model) and writes no line that says so. The streamed reply
// runs to a budget far past the test; the tries let the Disable count before and after it reaches the engine (before
// the Disable took account of the Enable, it counted the reply in some of them).
class RealLlamaLongReplyStartTest : public RealLlamaSharedStartTest {
 protected:
  void SetUp() override {
    long_replies_ = true;
    RealLlamaSharedStartTest::SetUp();
  }
};

TEST_F(RealLlamaLongReplyStartTest, ADisableThatAnEnableTookBackLeavesNoResponseInFlight) {
  const std::string alias = spec().claude_alias;
  const std::string streamed =
      json::dump(json::Value{{"model", alias},
                             {"max_tokens", 12000},
                             {"stream", true},
                             {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}});
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    std::ofstream(hold_) << "held";
    const auto began = newest_log_id();
    const std::size_t launched = launches();
    auto loading = ask();
    ASSERT_TRUE(testing::wait_until([&] { return launches() == launched + 1; }, 60s));
    ASSERT_TRUE(waiting_for_the_start(1));
    testing::StreamingClient joining(port_);
    joining.post("/v1/messages", key(), streamed);
    ASSERT_TRUE(waiting_for_the_start(2));
    testing::StreamingClient disabling(port_);
    disabling.request("POST", "/api/models/" + alias + "/disable", key());
    ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().standing_note(spec().id).has_value(); }));
    ASSERT_EQ(send("POST", "/api/models/" + alias + "/enable", auth()).status, 204u);
    release_engine();
    EXPECT_TRUE(disabling.read_to_end(60s));
    EXPECT_NE(disabling.received.find(R"({"activeStreams":0})"), std::string::npos) << disabling.received;
    EXPECT_TRUE(joining.read_until("text_delta", 2, 60s)) << joining.received;
    EXPECT_FALSE(std::ranges::any_of(log_lines_with("state"), [&](const auto& e) {
      return e.id > began && e.summary.find("still in flight") != std::string::npos;
    }));
    // The model's one slot writes the streamed reply to its budget: the request through Vadud1 queued behind it is
    // ended with the model.
    joining.hang_up();
    ASSERT_EQ(send("POST", "/api/llama/server/stop" + model_query(), auth()).status, 200u);
    (void)loading.get();
  }
}

// A Load and a Delete of the stopped model sent in the same moment, many times: one of them wins and the other is
// refused at once. A Load is never taken (202) for a model whose files the Delete then removes.
TEST_F(RealLlamaSharedStartTest, ALoadAndADeleteSentTogetherNeverBothSucceed) {
  release_engine();
  const auto model_file = models::llama_catalog::model_path(dir_.path / "data", spec());
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    if (!fs::exists(model_file)) {
      testing::place_tiny_llama_files(dir_.path / ("tiny-again-" + std::to_string(attempt)), dir_.path / "data",
                                      {&spec()}, {context_length_, true});
    }
    const std::vector<std::string> methods = {"POST", "DELETE"};
    const std::vector<std::string> targets = {"/api/llama/server/start" + model_query(),
                                              "/api/llama/provision" + model_query()};
    auto sent = testing::sent_together(2, [&](std::size_t i) { return send(methods[i], targets[i], auth()); });
    const auto loaded = sent[0].get();
    const auto deleted = sent[1].get();
    EXPECT_FALSE(loaded.status == 202u && deleted.status == 200u) << loaded.body << " / " << deleted.body;
    EXPECT_TRUE(loaded.status == 202u || deleted.status == 200u) << loaded.body << " / " << deleted.body;
    EXPECT_TRUE(testing::wait_until(
        [&] { return manager_->starts().arrivals(spec().id) == 0 && !manager_->starts().busy(spec().id); }, 60s));
    if (model_state() != settings::ServerState::stopped) {
      ASSERT_EQ(send("POST", "/api/llama/server/stop" + model_query(), auth()).status, 200u);
    }
  }
}

// A Delete whose files take their time to go (the volume stalls: the gateway's blocking pool is held busy here) holds
// the model until they are gone. Meanwhile a request, a Load, a Set up and a second Delete are each told at once
// that a Delete is under way; a Delete whose client hangs up as it waits still removes the files and then lets the
// model and its set-up go, so that the next Delete finds nothing left to remove rather than a set-up in progress.
class RealLlamaSlowDeleteTest : public RealLlamaSharedStartTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RealLlamaSlowDeleteTest, EveryOtherActionIsToldOfItAndItEndsWhenItsClientHangsUp) {
  const bool hangs_up = GetParam();
  const auto model_file = models::llama_catalog::model_path(dir_.path / "data", spec());
  ASSERT_TRUE(fs::exists(model_file));
  testing::HeldThreads stalled(ctx().blocking_executor);
  testing::StreamingClient deleting(port_);
  deleting.request("DELETE", "/api/llama/provision" + model_query(), key());
  // The Delete holds the model while its removal waits for the volume.
  ASSERT_TRUE(testing::wait_until([&] { return manager_->starts().busy(spec().id); }));
  if (hangs_up) {
    deleting.hang_up();
    // The gateway notices the hang-up at once and cancels the handler while the removal waits for the volume.
    std::this_thread::sleep_for(300ms);
  } else {
    auto request = ask();
    // Told at once, not once the Delete is over (the test lets the volume go only after these).
    if (request.wait_for(30s) == std::future_status::ready) {
      expect_told(request, "is being deleted from the Local Models panel");
    } else {
      ADD_FAILURE() << "the request waited for the Delete";
    }
    const auto error_of = [](const testing::Reply& reply) { return json::parse(reply.body).value()["error"]; };
    const auto set_up = send("POST", "/api/llama/provision" + model_query(), auth());
    EXPECT_EQ(set_up.status, 409u);
    EXPECT_EQ(error_of(set_up), engine::being_deleted_setup_text());
    const auto again = send("DELETE", "/api/llama/provision" + model_query(), auth());
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(error_of(again), engine::being_deleted_delete_text());
    const auto load = send("POST", "/api/llama/server/start" + model_query(), auth());
    EXPECT_EQ(load.status, 409u);
    EXPECT_EQ(error_of(load), engine::being_deleted_load_text());
  }
  stalled.release();
  if (!hangs_up) {
    EXPECT_TRUE(deleting.read_to_end(30s));
    EXPECT_NE(deleting.received.find(R"({"deleted":true})"), std::string::npos) << deleting.received;
  }
  EXPECT_TRUE(testing::wait_until([&] { return !manager_->starts().busy(spec().id); }, 30s));
  // Nothing is left held: the next Delete is not told that a set-up (or a Delete) is in progress.
  EXPECT_EQ(send("DELETE", "/api/llama/provision" + model_query(), auth()).body, R"({"deleted":true})");
  EXPECT_FALSE(fs::exists(model_file));
  // A Load once the Delete has answered is refused as one of a model never set up, and starts nothing.
  const auto load = send("POST", "/api/llama/server/start" + model_query(), auth());
  EXPECT_EQ(load.status, 412u) << load.body;
  EXPECT_EQ(json::parse(load.body).value()["error"], engine::not_set_up_load_text());
  EXPECT_EQ(launches(), 0u);
  EXPECT_NE(manager_->find_instance(spec().id) ? manager_->find_instance(spec().id)->status().state
                                               : settings::ServerState::stopped,
            settings::ServerState::failed);
}

INSTANTIATE_TEST_SUITE_P(DeleteClient, RealLlamaSlowDeleteTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HangsUp" : "Waits"; });

// The composed gateway frees a running model when its alias is disabled and when it has idled too long; each Live
// Log line that says so gives the reason itself.
class RealLlamaFreeingTest : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override {
    auto options = engine_options();
    options.supervisor_tick = 0s;  // the test runs supervisor ticks itself
    set_up_engine_gateway({.model_running = false, .composed = true}, {}, std::move(options));
  }

  void supervisor_tick_now() {
    HealthFailures failures;
    boost::asio::co_spawn(ctx().executor, supervisor_tick(ctx(), *manager_, failures), boost::asio::use_future).get();
  }

  bool model_stopped() {
    const auto all = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value();
    return all.empty() || all[0]["state"] == "stopped";
  }

  // The summaries of the Live Log's lines about freeing a model, oldest first.
  std::vector<std::string> freeing_lines() {
    std::vector<std::string> out;
    for (const auto& entry : ctx().log->list()) {
      if (entry.summary.starts_with("Freeing the ")) out.insert(out.begin(), entry.summary);
    }
    return out;
  }
};

TEST_F(RealLlamaFreeingTest, EveryLineThatFreesAModelSaysWhy) {
  const std::string alias = spec().claude_alias;
  settings::GuardSettingsPatch idle_after;
  idle_after.idle_unload_secs = 300;
  ASSERT_TRUE(ctx().state->set_guard_settings(idle_after).save.ok());
  struct Case {
    std::string what;
    std::function<void()> free_running_model;
  };
  const std::vector<Case> cases = {
      {"its alias disabled",
       [&] { EXPECT_EQ(send("POST", "/api/models/" + alias + "/disable", auth()).status, 200u); }},
      {"loaded by hand while its alias is disabled", [&] { supervisor_tick_now(); }},
      {"idle past idle_unload_secs",
       [&] {
         EXPECT_EQ(send("POST", "/api/models/" + alias + "/enable", auth()).status, 204u);
         // Vadud1's pick, so that a request would load it again.
         state::Vadud1State pick;
         pick.active_claude_alias = alias;
         pick.active_engine = state::Vadud1Engine::llama_cpp;
         pick.owned_local_model_id = spec().id;
         EXPECT_TRUE(ctx().state->set_vadud1_state(pick).ok());
         clock_->advance(1300s);  // past four idle periods: freed however much memory is free
         supervisor_tick_now();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_model();
    if (HasFatalFailure()) return;
    const std::size_t before = freeing_lines().size();
    c.free_running_model();
    EXPECT_TRUE(testing::wait_until([&] { return model_stopped(); }, 30s));
    const auto lines = freeing_lines();
    ASSERT_GT(lines.size(), before) << "no line says the model was freed";
    for (std::size_t i = before; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].find("CLAUDE.md"), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find("holding memory with nothing routing to it"), std::string::npos) << lines[i];
    }
  }
}

}  // namespace
}  // namespace zv::engine::llama
