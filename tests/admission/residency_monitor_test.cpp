// The memory-pressure and thermal monitor: level and thermal transitions in the Live Log, the CRITICAL-tier
// eviction with its spacing, and the monitor running inside a gateway on the gateway's clock.
#include <fmt/format.h>

#include "admission/residency_support.hpp"
#include "residency/pressure_monitor.hpp"
#include "support/catalog_picks.hpp"
#include "support/gateway_fixture.hpp"
#include "support/wait_until.hpp"

namespace zv::testing {
namespace {

using platform::MemoryPressureLevel;
using platform::ThermalState;
// Runs the monitor against scripted pressure and thermal readings, first pass by pass and then as
// a startup task inside a gateway. A pass compares each reading with the last known one, logs the
// transitions, and under CRITICAL pressure stops one eligible model, with 30 seconds between
// confirmed stops. The direct tests advance the manual clock between passes, so the position of a
// line in the result tells its time. The gateway tests load models over HTTP through admission and
// wait for the monitor to be listening on the clock again before they move it.
constexpr auto N = MemoryPressureLevel::normal;
constexpr auto W = MemoryPressureLevel::warn;
constexpr auto C = MemoryPressureLevel::critical;

// The expected texts are compared in full, so a change of wording in the monitor has to be made
// here as well.
const std::string kCriticalLine =
    "This machine's real memory pressure just rose to CRITICAL (OS-reported) \u2014 Zorvane will voluntarily free its "
    "least-valuable resident model now, before the OS is forced to intervene itself.";
const std::string kWarnLine =
    "This machine's real memory pressure just rose to WARN (OS-reported, not just Zorvane's own RAM math) \u2014 no "
    "action taken yet, but a resident model may be evicted soon if pressure keeps rising.";
const std::string kNormalLine = "This machine's real memory pressure is back to Normal.";
const std::string kUnavailableLine =
    "This machine's real memory-pressure signal is unavailable (the OS query failed or returned nothing usable) "
    "\u2014 Zorvane's proactive CRITICAL-tier eviction protection is inactive; the OS's own reclaimer remains the only "
    "backstop until this signal returns.";

// The suffix is appended right after the closing full stop, so it has to bring its own leading
// space. The +0s estimate holds as long as a test scripts no tokens for the model.
std::string freeing_line(const std::string& display_name, const std::string& suffix = "") {
  return fmt::format(
      "Real system-wide memory pressure hit CRITICAL \u2014 voluntarily freeing '{}' now rather than waiting for the "
      "OS to force it. Its next request will pay a real, deferred cost: a calibrated re-prefill, est. +0s, because a "
      "KV-slot restore does not avoid a full re-prefill (measured, not assumed).{}",
      display_name, suffix);
}

// Wraps the pass so that it yields a value for run_to_end to return. Both arguments are kept as
// references in the coroutine, so they must outlive it; run_pass ensures this by finishing the
// pass before it returns.
boost::asio::awaitable<bool> pass_of(residency::PressureMonitor& monitor, context::AppCtx& ctx) {
  co_await monitor.pass(ctx);
  co_return true;
}
void run_pass(residency::PressureMonitor& monitor, context::AppCtx& ctx) { run_to_end(pass_of(monitor, ctx)); }

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() { world_.install(ctx_->services); }

  // Runs one pass per reading (5 seconds apart) and returns the summaries written by each.
  std::vector<std::vector<std::string>> passes(std::vector<std::optional<MemoryPressureLevel>> readings,
                                               residency::PressureMonitor& monitor) {
    std::vector<std::vector<std::string>> out;
    for (const auto& reading : readings) {
      // Scripts a single reading per pass, which ties each entry of the result to exactly one
      // reading.
      world_.machine->script_pressure({reading});
      const std::size_t before = ctx_->log->list().size();
      run_pass(monitor, *ctx_);
      auto lines = ctx_->log->list();  // newest first
      std::vector<std::string> written;
      // New entries sit at the front of the list, so the loop walks them backwards to give oldest
      // first. With 3 entries before and 5 after, i takes 1 and then 0. This relies on the log not
      // shrinking during a pass.
      for (std::size_t i = lines.size() - before; i-- > 0;) written.push_back(lines[i].summary);
      out.push_back(written);
      // The clock also moves after the last reading, so a second call with the same monitor
      // continues one period later.
      clock_->advance(residency::kMonitorPeriod);
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<context::AppCtx> ctx_ = make_test_ctx(dir_.path, clock_);
  ResidencyWorld world_{clock_};
};

TEST_F(MonitorTest, PressureLevelChangesAreLoggedOnceAndUnavailabilityOncePerStretch) {
  using R = std::vector<std::optional<MemoryPressureLevel>>;
  using Out = std::vector<std::vector<std::string>>;
  struct Case {
    std::string name;
    R readings;
    Out lines;
  };
  // No model is running here, so a CRITICAL reading writes its level line and no freeing line. In
  // the fourth row the NORMAL between two gaps is silent because no earlier level is known, yet it
  // ends the stretch, so the next gap is reported again. In the last row WARN survives the gap,
  // and the repeated WARN is no change.
  const std::vector<Case> cases = {
      {"first NORMAL is silent", R{N, N, W, W, N}, Out{{}, {}, {kWarnLine}, {}, {kNormalLine}}},
      {"first WARN is logged", R{W}, Out{{kWarnLine}}},
      {"CRITICAL then WARN", R{N, C, W}, Out{{}, {kCriticalLine}, {kWarnLine}}},
      {"unavailable once a stretch", R{std::nullopt, std::nullopt, N, std::nullopt, C},
       Out{{kUnavailableLine}, {}, {}, {kUnavailableLine}, {kCriticalLine}}},
      {"unavailable keeps the last level", R{W, std::nullopt, W}, Out{{kWarnLine}, {kUnavailableLine}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh monitor per row starts without a remembered level; the log is shared, which is
    // harmless because passes() returns just the lines added.
    residency::PressureMonitor monitor(world_.inputs);
    EXPECT_EQ(passes(c.readings, monitor), c.lines);
  }
  const auto critical = log_with(*ctx_, "memory_pressure");
  auto it = std::find_if(critical.begin(), critical.end(), [](auto& e) { return e.summary == kCriticalLine; });
  ASSERT_NE(it, critical.end());
  EXPECT_EQ(it->status, "error");
  // The rise to CRITICAL carries the critical flag, whereas the entry for freeing a model has the
  // same error status without it.
  EXPECT_TRUE(it->critical);
}

TEST_F(MonitorTest, ThermalTransitions) {
  residency::PressureMonitor monitor(world_.inputs);
  const std::string high =
      "Thermal pressure is now high (OS-reported) \u2014 output speed runs below its cool figure until the chip "
      "cools. Normal, nothing to fix.";
  const std::string critical =
      "Thermal pressure is now critical (OS-reported) \u2014 the system is slowed until the chip cools. Normal, "
      "nothing to fix.";
  const std::string eased = "Thermal pressure has eased \u2014 output speed recovers as the chip cools.";
  // The steps build on each other because one monitor sees them all. Dropping from critical to
  // fair writes nothing; the easing line waits for nominal, and it still comes after the unknown
  // reading because fair is what was remembered.
  const std::pair<std::optional<ThermalState>, std::vector<std::string>> steps[] = {
      {ThermalState::critical, {}},  // a first reading writes nothing
      {ThermalState::nominal, {eased}},
      {ThermalState::serious, {high}},
      {ThermalState::critical, {critical}},
      {ThermalState::fair, {}},
      {std::nullopt, {}},  // unknown: skipped, remembered state unchanged
      {ThermalState::nominal, {eased}},
  };
  // A steady NORMAL keeps the pressure side quiet, so these passes exercise the thermal side
  // alone.
  world_.machine->script_pressure({N});
  for (const auto& [state, expected] : steps) {
    world_.machine->set_thermal(state);
    const std::size_t before = log_with(*ctx_, "thermal").size();
    run_pass(monitor, *ctx_);
    auto lines = log_with(*ctx_, "thermal");
    std::vector<std::string> written;
    // Same backwards walk as in passes(), here over the thermal entries alone.
    for (std::size_t i = lines.size() - before; i-- > 0;) written.push_back(lines[i].summary);
    EXPECT_EQ(written, expected);
  }
  EXPECT_EQ(log_with(*ctx_, "thermal").front().status, "info");
}

TEST_F(MonitorTest, CriticalPressureEvictsOneModelAPassThirtySecondsApart) {
  const auto& a = gguf();
  const auto& b = models::LLAMA_CATALOG[1];
  world_.llama->run(a.id);
  world_.llama->run(b.id);
  // Both models carry the same recency penalty, so reload time decides: 1.0 for b against the
  // default 2.85 for a.
  world_.inputs.reload_costs->record(context::EngineId::LlamaCpp, b.id, 1.0);  // b is cheaper to bring back
  // b was used a moment ago: its line carries the grace-window sentence.
  world_.signals->last_dispatch_by_alias[b.claude_alias] = clock_->now_monotonic();
  world_.signals->last_dispatch_by_alias[a.claude_alias] = clock_->now_monotonic();
  residency::PressureMonitor monitor(world_.inputs);

  // Every pass CRITICAL; 5 seconds apart: stops at 0 s and 30 s only.
  const auto lines = passes({C, C, C, C, C, C, C, C}, monitor);
  const std::string grace =
      " This model was still within its own idle-unload grace window (i.e. plausibly mid-conversation, just between "
      "turns) \u2014 it was freed anyway only because no more-idle candidate was available.";
  // The level line comes before the freeing line within the same pass, and it is not repeated
  // later because the level stays CRITICAL.
  EXPECT_EQ(lines[0], (std::vector<std::string>{kCriticalLine, freeing_line(b.display_name, grace)}));
  for (int i = 1; i < 6; ++i) EXPECT_TRUE(lines[i].empty()) << i;
  EXPECT_EQ(lines[6], (std::vector<std::string>{freeing_line(a.display_name, grace)}));
  EXPECT_TRUE(lines[7].empty());  // nothing left to free
  EXPECT_EQ(world_.llama->stops(), (std::vector<std::string>{b.id, a.id}));
  // The front entry is the newest one, which is the freeing of a.
  const auto freeing = log_with(*ctx_, "memory_pressure").front();
  EXPECT_EQ(freeing.status, "error");
  EXPECT_FALSE(freeing.critical);
  EXPECT_EQ(freeing.backend, "llama_cpp");
  EXPECT_EQ(freeing.real_model, a.claude_alias);
}

TEST_F(MonitorTest, UnconfirmedStopDoesNotStartTheSpacingAndBusyModelsAreLeftAlone) {
  const auto& a = gguf();
  world_.llama->run(a.id);
  world_.llama->stop_confirms = false;
  residency::PressureMonitor monitor(world_.inputs);
  passes({C, C}, monitor);
  // The fake records attempts, confirmed or not. Two stops 5 seconds apart show that an
  // unconfirmed one leaves the 30-second spacing unstarted.
  EXPECT_EQ(world_.llama->stops().size(), 2u);  // tried again at the very next pass

  world_.llama->stop_confirms = true;
  // The model passes the eligibility check and turns busy before the stop, which forces the
  // monitor into its second check.
  world_.signals->busy_after_checks[a.id] = 1;  // busy by the time it would be stopped
  // Drops the checks recorded by the first two passes; otherwise the model could count as busy
  // from the outset and would not reach the point between choice and stop.
  world_.signals->checks.clear();
  const auto lines = passes({C}, monitor);
  // The skip line stands alone because this monitor already knows the level as CRITICAL.
  EXPECT_EQ(lines[0], (std::vector<std::string>{fmt::format(
                          "Skipped freeing '{}' for this CRITICAL-pressure tick \u2014 it became busy or pinned "
                          "between the eligibility check and the stop; will re-evaluate next tick",
                          a.display_name)}));
  // Still the two earlier attempts, so the busy model was not touched.
  EXPECT_EQ(world_.llama->stops().size(), 2u);
}

// ------------------------------------------------------------------------------------------------ in a gateway

// The dashboard's load as residency sees it: admit against the memory budget, then start on the engine.
context::RouteRegistrar load_route() {
  return [](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    // The handler captures the context's shared pointer by value, which keeps the context alive
    // while a request is suspended.
    router.post("/test/load/:id", [ctx](http::Request& request) -> boost::asio::awaitable<http::Response> {
      const std::string id(request.param("id"));
      const models::LlamaModelSpec* spec = models::llama_catalog::find_spec(id);
      if (!spec) co_return http::Response::json(404, "{}");
      // The result stays in the coroutine frame until the handler returns, so the reservation
      // covers the whole start. Dropped any earlier, it would leave a gap in which the model is
      // neither reserved nor running, and a concurrent load could be admitted against the same
      // memory.
      auto admitted = co_await ctx->services.load_admission->admit(*ctx, spec->id, spec->display_name, llama_ram(*spec),
                                                                   context::EngineId::LlamaCpp);
      // A refusal ends the request with 409 and the reason as the error text, before the engine is
      // asked to start anything.
      if (auto* refusal = std::get_if<admission::AdmissionRefusal>(&admitted)) {
        co_return http::Response::json(409, json::dump(json::Value{{"error", refusal->reason}}));
      }
      co_await ctx->services.engines->llama.runtime->start(*ctx, spec->id);
      co_return http::Response::json(200, "{}");
    });
  };
}

class ResidencyGateway : public GatewayFixture {
 protected:
  // Routes, services and the startup task have to be in place before start(), which takes the
  // configuration by move.
  void SetUp() override {
    extra_routes_.push_back(load_route());
    context::GatewayConfig config;
    world_.install(config.services);
    config.startup_tasks.push_back({"memory-pressure and thermal monitor", residency::start_memory_pressure_monitor});
    start(std::move(config));
  }
  Reply load(const std::string& id) { return send("POST", "/test/load/" + id, {{"x-api-key", key()}}); }

  // Uses the gateway fixture's clock, which exists by now because base classes are constructed
  // before members. Sharing it lets one advance move both the gateway and the scripted world.
  ResidencyWorld world_{clock_};
  const models::LlamaModelSpec& a_ = gguf();
  const models::LlamaModelSpec& b_ = models::LLAMA_CATALOG[1];
};

TEST_F(ResidencyGateway, SecondLoadEvictsTheIdleFirstOrIsRefusedWhileItIsPinned) {
  // Holds either model but not both, so the second load has to evict or be refused.
  world_.machine->set_total(ram_whose_budget_holds(std::max(llama_ram(a_), llama_ram(b_))));
  // NORMAL pressure keeps the monitor from stopping models, so the stops seen here come from
  // admission.
  world_.machine->script_pressure({N});
  ASSERT_EQ(load(a_.id).status, 200u);
  ASSERT_TRUE(ctx().state->pin_model(a_.claude_alias).ok());
  const Reply refused = load(b_.id);
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(json::parse(refused.body).value()["error"],
            fmt::format("{:.0f}GB is already reserved by other resident local models (none currently evictable "
                        "\u2014 pinned, busy, or freeing them still wouldn't fit this request), and together with "
                        "'{}' that would exceed this machine's real planning budget",
                        static_cast<double>(llama_ram(a_)) / 1e9, b_.display_name));
  EXPECT_TRUE(world_.llama->stops().empty());

  ASSERT_TRUE(ctx().state->unpin_model(a_.claude_alias).ok());
  // The same request as before now succeeds; the pin was the one thing in the way.
  ASSERT_EQ(load(b_.id).status, 200u);
  EXPECT_FALSE(world_.llama->is_running(a_.id));
  EXPECT_TRUE(world_.llama->is_running(b_.id));
  const auto lines = log_lines_with("inference");
  // A single entry also shows that the earlier refusal logged no eviction.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].summary.starts_with("Evicting '" + a_.display_name + "' from RIZE Viraro to admit '" +
                                           b_.display_name + "'"));
}

TEST_F(ResidencyGateway, ConcurrentLoadsThatTogetherExceedTheBudgetNeverBothRun) {
  world_.machine->set_total(ram_whose_budget_holds(std::max(llama_ram(a_), llama_ram(b_))));
  world_.machine->script_pressure({N});
  // Sized up front so that each thread writes to its own element and the vector does not
  // reallocate beneath them. The statuses are not checked, since which load wins depends on
  // timing.
  std::vector<Reply> replies(2);
  std::thread first([&] { replies[0] = load(a_.id); });
  std::thread second([&] { replies[1] = load(b_.id); });
  first.join();
  second.join();
  // One is admitted while the other's reservation stands; the later either evicts it once it runs or is refused.
  EXPECT_FALSE(world_.llama->is_running(a_.id) && world_.llama->is_running(b_.id));
}

TEST_F(ResidencyGateway, CriticalReadingEvictsOneModelLogsOnceThenWaitsTheSpacing) {
  // Both models fit the budget, so neither load evicts the other and the stops counted below are
  // the monitor's own.
  world_.machine->set_total(ram_whose_budget_holds(llama_ram(a_) + llama_ram(b_)));
  world_.machine->script_pressure({C});
  ASSERT_EQ(load(a_.id).status, 200u);
  ASSERT_EQ(load(b_.id).status, 200u);

  // Waits for at least the expected number and then compares exactly, so one stop too many fails
  // as well as one too few.
  auto settle = [&](std::size_t stops) {
    // The pass ends with the monitor waiting on the clock again.
    testing::wait_until([&] { return world_.llama->stops().size() >= stops; }, std::chrono::seconds(5));
    EXPECT_EQ(world_.llama->stops().size(), stops);
  };
  // Taken while the monitor is parked on the clock; a return to this count after an advance means
  // that it is waiting again.
  const std::size_t waiting = clock_->listener_count();
  // The first stop comes at the 5-second pass, the next no sooner than 30 seconds later.
  for (int second = 5; second <= 40; second += 5) {
    clock_->advance(residency::kMonitorPeriod);
    // Without this wait the next advance could come before the monitor has registered, and the
    // 5-second steps would no longer match its passes.
    ASSERT_TRUE(clock_->wait_for_listeners(waiting, std::chrono::seconds(5)));
    // The first stop at second 5 puts the second at 5 + 30 = 35. The pass at second 40 finds no
    // model left, so the count stays at 2.
    settle(second < 35 ? 1 : 2);
  }
  const auto pressure = log_lines_with("memory_pressure");
  // Eight CRITICAL passes but one level line, since the line marks the rise and not the state.
  EXPECT_EQ(std::count_if(pressure.begin(), pressure.end(), [](auto& e) { return e.summary == kCriticalLine; }), 1);
  EXPECT_EQ(
      std::count_if(pressure.begin(), pressure.end(),
                    [](auto& e) { return e.summary.starts_with("Real system-wide memory pressure hit CRITICAL"); }),
      2);
}

}  // namespace
}  // namespace zv::testing
