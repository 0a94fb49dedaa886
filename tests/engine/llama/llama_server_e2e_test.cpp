// The real llama-server with a tiny random-weight GGUF and its vision projector, placed where the built-in
// catalog row expects its files: start through the route, running with the engine's own figures, stop, a kill
// from outside, a second start while one runs, and the shutdown kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/llama/llama_engine.hpp"
#include "json/json.hpp"
#include "platform/process_table.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/tiny_gguf.hpp"
#include "support/wait_until.hpp"

namespace zv::engine::llama {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace zv::engine::llama
