// The real llama-server with a tiny random-weight GGUF and its vision projector, placed where the built-in
// catalog row expects its files: start through the route, running with the engine's own figures, stop, a kill
// from outside, a second start while one runs, and the shutdown kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "engine/llama/llama_engine.hpp"
#include "engine/local_engine.hpp"
#include "json/json.hpp"
#include "platform/fixed_machine.hpp"
#include "platform/process_table.hpp"
#include "state/app_state.hpp"
#include "support/llama_gateway_fixture.hpp"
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
    set_up_engine_gateway({.model_running = false, .composed = true}, std::move(config));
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

  bool logged(const std::string& category, const std::string& prefix) {
    for (const auto& line : log_lines_with(category)) {
      if (line.summary.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  std::shared_ptr<testing::FixedMachine> machine_ = std::make_shared<testing::FixedMachine>();
  fs::path hold_ = dir_.path / "hold";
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

// A dashboard Load of the model a client's auto-load is loading joins that start: no second reservation (and so no
// "Loading anyway" warning), and the Load, which waits for the start without a bound of its own, keeps it going
// past the client's bound.
TEST_F(RealLlamaSharedStartTest, ALoadOfAModelThatIsLoadingJoinsItsStart) {
  auto client = ask();
  await_first_caller();
  ASSERT_EQ(send("POST", "/api/llama/server/start" + model_query(), auth()).status, 202u);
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

}  // namespace
}  // namespace zv::engine::llama
