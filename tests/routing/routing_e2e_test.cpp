// Vadud1 and model residency with the real llama-server: two tiny GGUF models placed where two built-in catalog
// rows expect their files, and machine memory injected so that only one of them fits. A switch serves
// "claude-vadud1" from the new pick, a refused switch leaves the old pick serving, a crash of the new pick's
// engine leaves a state file that loads; a second load evicts the idle first, a pin makes it refuse, two loads
// together never both pass admission, and CRITICAL memory pressure frees one model once per spacing. On the gateway
// composed as shipped, a switch to a pick this machine can never run is refused while the pick runs or loads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "admission/admission_services.hpp"
#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "platform/fixed_machine.hpp"
#include "residency/memory_admission.hpp"
#include "residency/pressure_monitor.hpp"
#include "routing/model_routes.hpp"
#include "state/app_state.hpp"
#include "support/catalog_picks.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/wait_until.hpp"

namespace zv::admission {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::wait_until;

// The engine loads on real time: the bound of a wait for it.
constexpr auto kEngineWait = 120s;

std::uint64_t need_of(const models::LlamaModelSpec& spec) { return spec.required_ram_bytes; }

class RoutingE2E : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override {
    const auto specs = testing::plain_gguf_rows(2);
    a_ = specs[0];
    b_ = specs[1];
    rows_ = specs;

    // Memory for the larger of the two and a little more: never both.
    const std::uint64_t larger = std::max(need_of(*a_), need_of(*b_));
    std::uint64_t total = larger + 1'000'000'000ULL + 8'000'000'000ULL;
    while (residency::planning_budget(total) < larger + 1'000'000'000ULL) total += 1'000'000'000ULL;
    ASSERT_LT(residency::planning_budget(total), need_of(*a_) + need_of(*b_));
    machine_->set_total(total);

    context::GatewayConfig config;
    config.services.machine = machine_;
    extra_routes_.push_back(routing::routing_routes());
    set_up_engine_gateway({.model_running = false}, std::move(config));
  }

  testing::Reply post(const std::string& path, const std::string& body = {}) {
    return send("POST", path, auth(), body);
  }

  // The model's entry of the status list ("stopped" when it has none).
  json::Value status_of(const models::LlamaModelSpec& spec) {
    auto all = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value();
    for (const auto& status : all) {
      if (status["model_id"] == spec.id) return status;
    }
    return json::Value{{"state", "stopped"}, {"dispatches_since_load", 0}};
  }
  std::string state_of(const models::LlamaModelSpec& spec) { return status_of(spec)["state"].get<std::string>(); }
  std::uint64_t dispatches_of(const models::LlamaModelSpec& spec) {
    return status_of(spec)["dispatches_since_load"].get<std::uint64_t>();
  }

  // The switch has stored its outcome and released its lock.
  state::Vadud1State switched(const std::string& alias) {
    EXPECT_TRUE(wait_until(
        [&] {
          const auto s = ctx().state->get_vadud1_state();
          if (!s.last_switch_error && s.active_claude_alias != alias) return false;
          return post("/api/vadud1/switch", R"({"target_claude_alias":"no-such-model"})").status == 404;
        },
        kEngineWait));
    return ctx().state->get_vadud1_state();
  }
  void switch_to(const models::LlamaModelSpec& spec) {
    ASSERT_EQ(post("/api/vadud1/switch", R"({"target_claude_alias":")" + spec.claude_alias + R"("})").status, 202u);
  }
  testing::Reply ask_vadud1() {
    return post("/v1/messages",
                R"({"model":"claude-vadud1","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
  }
  // A finished request counts in its model's dispatches since load (just after the reply for a stream).
  bool served_by(const models::LlamaModelSpec& spec, std::uint64_t before) {
    return wait_until([&] { return dispatches_of(spec) > before; }, kEngineWait);
  }
  void start_by_dashboard(const models::LlamaModelSpec& spec) {
    ASSERT_EQ(post("/api/llama/server/start?model_id=" + spec.id +
                   "&context_override=" + std::to_string(testing::kClientContext))
                  .status,
              202u);
    ASSERT_TRUE(wait_until([&] { return state_of(spec) == "running"; }, kEngineWait)) << state_of(spec);
  }

  const models::LlamaModelSpec* a_ = nullptr;
  const models::LlamaModelSpec* b_ = nullptr;
  std::shared_ptr<testing::FixedMachine> machine_ = std::make_shared<testing::FixedMachine>();
};

TEST_F(RoutingE2E, SwitchServesClaudeVadud1FromTheNewPickAndKeepsTheOldOneOnRefusal) {
  switch_to(*a_);
  auto s = switched(a_->claude_alias);
  ASSERT_FALSE(s.last_switch_error.has_value()) << *s.last_switch_error;
  EXPECT_EQ(s.owned_local_model_id, a_->id);
  auto first = ask_vadud1();
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_TRUE(served_by(*a_, 0));

  // To the second pick: the first, which Vadud1 loaded, is stopped; the second serves.
  switch_to(*b_);
  s = switched(b_->claude_alias);
  ASSERT_FALSE(s.last_switch_error.has_value()) << *s.last_switch_error;
  EXPECT_NE(state_of(*a_), "running");
  ASSERT_EQ(ask_vadud1().status, 200u);
  EXPECT_TRUE(served_by(*b_, 0));

  // Refused while the pick answers: the old pick keeps running and serving.
  ctx().services.admission->admission.in_flight_counter_for(b_->id)->fetch_add(1);
  EXPECT_EQ(post("/api/vadud1/switch", R"({"target_claude_alias":")" + a_->claude_alias + R"("})").status, 409u);
  ctx().services.admission->admission.in_flight_counter_for(b_->id)->fetch_sub(1);
  EXPECT_EQ(ctx().state->get_vadud1_state(), s);
  const auto before = dispatches_of(*b_);
  ASSERT_EQ(ask_vadud1().status, 200u);
  EXPECT_TRUE(served_by(*b_, before));

  // The new pick's engine dies while loading: Vadud1 is left with no pick and the error, in a file that loads.
  std::ofstream(models::llama_catalog::model_path(dir_.path / "data", *a_), std::ios::trunc) << "not a model";
  switch_to(*a_);
  s = switched(a_->claude_alias);
  ASSERT_TRUE(s.last_switch_error.has_value());
  EXPECT_FALSE(s.active_claude_alias.has_value());
  const auto copy = dir_.path / "copy.json";
  fs::copy_file(ctx().state->path(), copy);
  auto reloaded = state::AppState::load(copy);
  EXPECT_FALSE(reloaded->startup_warning().has_value());
  EXPECT_EQ(reloaded->get_vadud1_state(), s);
}

TEST_F(RoutingE2E, ResidencyEvictsRefusesAndFreesUnderPressure) {
  start_by_dashboard(*a_);
  start_by_dashboard(*b_);
  EXPECT_NE(state_of(*a_), "running");
  bool evicted = false;
  for (const auto& e : log_lines_with("inference")) {
    evicted |= e.status == "warn" && e.summary.starts_with("Evicting '" + a_->display_name +
                                                           "' from RIZE Viraro to "
                                                           "admit '" +
                                                           b_->display_name + "'");
  }
  EXPECT_TRUE(evicted);

  // With the resident model pinned the load is refused with the exact reason (the dashboard's Load goes on).
  ASSERT_EQ(post("/api/models/" + b_->claude_alias + "/pin").status, 204u);
  auto& admission = *ctx().services.load_admission;
  auto refused =
      boost::asio::co_spawn(ctx().executor,
                            admission.admit(ctx(), a_->id, a_->display_name, need_of(*a_), context::EngineId::LlamaCpp),
                            boost::asio::use_future)
          .get();
  ASSERT_TRUE(std::holds_alternative<AdmissionRefusal>(refused));
  EXPECT_EQ(std::get<AdmissionRefusal>(refused).reason,
            fmt::format("{:.0f}GB is already reserved by other resident local models (none currently evictable \u2014 "
                        "pinned, busy, or freeing them still wouldn't fit this request), and together with '{}' that "
                        "would exceed this machine's real planning budget",
                        static_cast<double>(need_of(*b_)) / 1e9, a_->display_name));
  ASSERT_EQ(post("/api/models/" + b_->claude_alias + "/unpin").status, 204u);

  // CRITICAL pressure frees one model and says so once; the next pass waits the spacing.
  machine_->script_pressure({platform::MemoryPressureLevel::critical});
  residency::PressureMonitor monitor(dynamic_cast<residency::MemoryAdmission&>(admission).inputs());
  boost::asio::co_spawn(ctx().executor, monitor.pass(ctx()), boost::asio::use_future).get();
  EXPECT_NE(state_of(*b_), "running");
  start_by_dashboard(*a_);
  boost::asio::co_spawn(ctx().executor, monitor.pass(ctx()), boost::asio::use_future).get();
  EXPECT_EQ(state_of(*a_), "running") << "no second eviction within 30 seconds";
  std::size_t freeing = 0;
  for (const auto& e : log_lines_with("memory_pressure")) {
    freeing += e.summary.starts_with("Real system-wide memory pressure hit CRITICAL") ? 1 : 0;
  }
  EXPECT_EQ(freeing, 1u);

  // Two concurrent loads that together exceed the budget, with nothing resident: only one passes admission.
  (void)post("/api/llama/server/stop?model_id=" + a_->id);
  auto one = boost::asio::co_spawn(
      ctx().executor, admission.admit(ctx(), a_->id, a_->display_name, need_of(*a_), context::EngineId::LlamaCpp),
      boost::asio::use_future);
  auto two = boost::asio::co_spawn(
      ctx().executor, admission.admit(ctx(), b_->id, b_->display_name, need_of(*b_), context::EngineId::LlamaCpp),
      boost::asio::use_future);
  auto r1 = one.get();
  auto r2 = two.get();
  EXPECT_EQ(std::holds_alternative<AdmissionReservation>(r1) + std::holds_alternative<AdmissionReservation>(r2), 1);
}

// Vadud1 on the gateway composed as shipped, on a machine of 25.4 GB that is not Apple silicon. Vadud1 owns its
// pick, a 17 GB GGUF row served by the tiny model on the real llama-server, which "claude-vadud1" loads. Rows this
// machine can never run: a 29 GB GGUF row, any MLX row here, and a 30 GB MLX row even on Apple silicon of that size.
class NeverRunnablePick : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override {
    rows_ = {&pick_};
    machine_->set_total(25'400'000'000ULL);
    context::GatewayConfig config;
    config.services.machine = machine_;
    set_up_engine_gateway({.model_running = false, .composed = true}, std::move(config));
    if (HasFatalFailure() || IsSkipped()) return;
    state::Vadud1State owned;
    owned.active_claude_alias = pick_.claude_alias;
    owned.active_engine = state::Vadud1Engine::llama_cpp;
    owned.owned_local_model_id = pick_.id;
    ASSERT_TRUE(ctx().state->set_vadud1_state(owned).ok());
  }

  testing::Reply switch_to(const std::string& alias) {
    return send("POST", "/api/vadud1/switch", auth(), R"({"force":true,"target_claude_alias":")" + alias + R"("})");
  }
  testing::Reply ask_vadud1() {
    return send("POST", "/v1/messages", auth(),
                R"({"model":"claude-vadud1","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
  }
  settings::ServerState pick_state() { return manager_->find_instance(pick_.id)->status().state; }
  std::size_t launches() {
    std::ifstream in(dir_.path / "launches");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  static std::string refusal_body(const std::string& message) {
    return R"({"error":{"message":")" + message + R"(","type":"vadud1_hardware_blocked"},"type":"error"})";
  }

  const models::LlamaModelSpec& pick_ = *models::llama_catalog::find_spec("ornith-1.5-9b-q4-k-m-gguf");
  const models::LlamaModelSpec& too_large_gguf_ = *models::llama_catalog::find_spec("ornith-1.5-35b-a3b-q4-k-m-gguf");
  std::shared_ptr<testing::FixedMachine> machine_ = std::make_shared<testing::FixedMachine>();
};

TEST_F(NeverRunnablePick, ASwitchToItIsRefusedWithTheMachinesReasonAndThePickServesOn) {
  ASSERT_EQ(ask_vadud1().status, 200u);
  ASSERT_EQ(pick_state(), settings::ServerState::running);
  const state::Vadud1State before = ctx().state->get_vadud1_state();
  struct Case {
    std::string what;
    bool apple_silicon;
    std::string alias;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a GGUF row larger than the machine", false, too_large_gguf_.claude_alias,
       "This model needs ~29GB of RAM; this machine has 25GB total. This hardware can't run it safely, regardless of "
       "what else is running."},
      {"an MLX row on a machine that isn't Apple silicon", false,
       models::mlx_catalog::find_spec("gemma-4-26b-a4b-qat-4bit")->claude_alias,
       "This machine isn't Apple Silicon \u2014 MLX (the engine these models run on) is Mac-only and won't work "
       "here."},
      {"an MLX row larger than the Mac", true, models::mlx_catalog::find_spec("qwen3.8-27b-oq4e-mtp")->claude_alias,
       "This model needs ~30GB of RAM; this Mac has 25GB total. This hardware can't run it safely, regardless of what "
       "else is running."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine_->set_apple_silicon(c.apple_silicon);
    const auto refused = switch_to(c.alias);
    machine_->set_apple_silicon(false);
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.body, refusal_body(c.message));
    EXPECT_EQ(pick_state(), settings::ServerState::running);
    EXPECT_EQ(ctx().state->get_vadud1_state(), before);
    EXPECT_EQ(ask_vadud1().status, 200u);
  }
  EXPECT_EQ(launches(), 1u);
}

// The clients that wait for the pick to load are served, not told to retry once a model that is refused is loaded.
TEST_F(NeverRunnablePick, ClientsWaitingForThePickToLoadAreServed) {
  const fs::path hold = dir_.path / "hold";
  std::ofstream(hold) << "held";
  auto client = std::async(std::launch::async, [this] { return ask_vadud1(); });
  ASSERT_TRUE(wait_until([&] { return launches() == 1 && manager_->starts().waiters(pick_.id) == 1; }, 60s))
      << "the pick's load never began";
  auto switching = std::async(std::launch::async, [this] { return switch_to(too_large_gguf_.claude_alias); });
  // Before the refusal came first, the switch stopped the pick, which waits for its held start.
  const bool answered_or_stopping = wait_until(
      [&] {
        return switching.wait_for(0s) == std::future_status::ready ||
               manager_->find_instance(pick_.id)->process_lock().waiting() == 1;
      },
      30s);
  fs::remove(hold);
  EXPECT_TRUE(answered_or_stopping);
  const auto refused = switching.get();
  EXPECT_EQ(refused.status, 409u) << refused.body;
  const auto served = client.get();
  EXPECT_EQ(served.status, 200u) << served.body;
  EXPECT_EQ(pick_state(), settings::ServerState::running);
  EXPECT_EQ(ctx().state->get_vadud1_state().active_claude_alias, pick_.claude_alias);
}

}  // namespace
}  // namespace zv::admission
