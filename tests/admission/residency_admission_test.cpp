// Load admission against the memory budget: the budget, what counts as reserved, when a resident model is
// evicted, and every refusal.
#include <fmt/format.h>

#include "admission/residency_support.hpp"
#include "log/log.hpp"
#include "support/catalog_picks.hpp"

namespace zv::testing {
namespace {

using admission::AdmissionRefusal;
using admission::AdmissionReservation;
using context::EngineId;

// Drives admission to a decision and checks the budget arithmetic beneath it. A request adds the
// model's RAM to what running models and outstanding reservations already take, then compares the
// sum with the planning budget and an optional ceiling. When it does not fit, an idle model may be
// stopped to make room; otherwise a refusal comes back with its exact text. The fixture installs a
// scripted world into the context's services, so total RAM, the ceiling, busy signals and the
// running models are set before admit is called.
TEST(PlanningBudget, HeadroomIsFifteenPercentAtLeastEightGigabytes) {
  // Headroom switches from the fixed 8 GB to 15% at about 53.3 GB. 64 GB keeps 9.6 GB back and
  // leaves 54.4; 32 GB would keep back 4.8, so 8 applies and leaves 24. At or below 8 GB the
  // budget is 0 instead of wrapping round. The last row expects a headroom of max / 100, the
  // result of a product with 15 that saturates before it is divided by 100.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {64'000'000'000ULL, 54'400'000'000ULL},
      {32'000'000'000ULL, 24'000'000'000ULL},
      {100'000'000'000ULL, 85'000'000'000ULL},
      {8'000'000'001ULL, 1},
      {8'000'000'000ULL, 0},
      {4'000'000'000ULL, 0},
      {0, 0},
      {std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() / 100},
  };
  for (const auto& [ram, budget] : cases) EXPECT_EQ(residency::planning_budget(ram), budget) << ram;
}

// Polls without blocking, so a coroutine parked on a held stop cannot hang the test; after 10000
// rounds the assertion fails instead. ASSERT_TRUE returns from this helper alone, so the calling
// test carries on after such a failure.
template <class Pred>
void poll_until(boost::asio::io_context& io, Pred pred) {
  for (int i = 0; i < 10000 && !pred(); ++i) io.poll();
  ASSERT_TRUE(pred());
}

class LoadAdmissionTest : public ::testing::Test {
 protected:
  LoadAdmissionTest() { world_.install(ctx_->services); }

  using Outcome = std::variant<AdmissionReservation, AdmissionRefusal>;
  // Runs the admission to its end before returning, which suits tests where nothing holds a stop
  // back. The eviction test with held stops spawns its coroutines itself for that reason.
  Outcome admit(const models::LlamaModelSpec& s) {
    return run_to_end(world_.admission->admit(*ctx_, s.id, s.display_name, llama_ram(s), context::EngineId::LlamaCpp));
  }
  // Folds both outcomes into one string, so a single comparison tells an admission from a refusal
  // and shows the reason when it fails.
  static std::string refusal(const Outcome& o) {
    return std::holds_alternative<AdmissionRefusal>(o) ? std::get<AdmissionRefusal>(o).reason : "admitted";
  }
  std::vector<log::LogEntry> evictions() { return log_with(*ctx_, "inference"); }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Members initialise in declaration order: the context needs the directory and the clock, and
  // the world needs the clock, so both must stay above their users.
  std::shared_ptr<context::AppCtx> ctx_ = make_test_ctx(dir_.path, clock_);
  ResidencyWorld world_{clock_};
  const models::LlamaModelSpec& a_ = gguf();
  const models::LlamaModelSpec& b_ = models::LLAMA_CATALOG[1];
  const models::MlxModelSpec& m_ = mlx();
};

TEST_F(LoadAdmissionTest, FirstLoadIsAdmittedWithoutKnowingTheMachineAndReservesUntilDropped) {
  // Held in a variable because the reservation has to stand while the second load is decided, and
  // its hold is released by hand further down.
  Outcome first = admit(a_);
  ASSERT_TRUE(std::holds_alternative<AdmissionReservation>(first));
  EXPECT_EQ(world_.admission->pending().total_bytes(), llama_ram(a_));
  // The second load sees the first one's reservation before the first model runs: with no total RAM known
  // it is refused, not admitted.
  const Outcome second = admit(b_);
  EXPECT_EQ(refusal(second),
            fmt::format("this machine's total RAM couldn't be determined, so Zorvane can't safely verify '{}' fits "
                        "alongside the ~{:.0f}GB already reserved by other resident local models",
                        b_.display_name, static_cast<double>(llama_ram(a_)) / 1e9));
  // An undeterminable RAM size is reported as a refusal that is not an error, unlike the budget
  // and ceiling refusals in the decision table.
  EXPECT_FALSE(std::get<AdmissionRefusal>(second).is_error);
  std::get<AdmissionReservation>(first).hold.release();
  // Zero here also shows that the refused second load left no bytes behind.
  EXPECT_EQ(world_.admission->pending().total_bytes(), 0u);
  // A restart reserves without a decision, and counts until it gives the memory back.
  auto restart = testing::run_to_end(world_.admission->reserve(7));
  EXPECT_EQ(world_.admission->pending().total_bytes(), 7u);
  restart.hold.release();
  EXPECT_EQ(world_.admission->pending().total_bytes(), 0u);
}

TEST_F(LoadAdmissionTest, ReservedMemoryCountsBothEnginesButNotTheTargetOnItsOwnEngine) {
  world_.llama->run(a_.id);
  world_.mlx->run(m_.id);
  // The target is left out where engine and id both match. With a as target on LlamaCpp, just the
  // MLX model counts; the same id asked about on Mlx matches nothing running there, so both models
  // count.
  EXPECT_EQ(run_to_end(residency::total_reserved_ram_bytes(*ctx_, context::EngineId::LlamaCpp, a_.id)), mlx_ram(m_));
  EXPECT_EQ(run_to_end(residency::total_reserved_ram_bytes(*ctx_, context::EngineId::Mlx, a_.id)),
            mlx_ram(m_) + llama_ram(a_));
  EXPECT_EQ(run_to_end(residency::total_reserved_ram_bytes(*ctx_, context::EngineId::Mlx, m_.id)), llama_ram(a_));
}

TEST_F(LoadAdmissionTest, DecisionsAgainstBudgetAndCeiling) {
  const std::uint64_t both = llama_ram(a_) + llama_ram(b_);
  const std::uint64_t roomy = ram_whose_budget_holds(both);
  // Holds either model alone. If a took 20 GB and b 30 GB, roomy would need a budget of 50 GB and
  // this one of 30 GB.
  const std::uint64_t one = ram_whose_budget_holds(std::max(llama_ram(a_), llama_ram(b_)));
  // Premise of the eviction and refusal rows: if this budget held both models, b would simply be
  // admitted and those rows would test nothing.
  ASSERT_LT(residency::planning_budget(one), both);
  const double reserved_gb = static_cast<double>(llama_ram(a_)) / 1e9;
  const std::string budget_refusal = fmt::format(
      "{:.0f}GB is already reserved by other resident local models (none currently evictable \u2014 pinned, busy, or "
      "freeing them still wouldn't fit this request), and together with '{}' that would exceed this machine's real "
      "planning budget",
      reserved_gb, b_.display_name);

  // An absent ceiling means that the machine reports none. An empty arrange leaves the running
  // model idle and unpinned, hence evictable.
  struct Case {
    std::string name;
    std::uint64_t ram;
    std::optional<std::uint64_t> ceiling;
    std::function<void(ScriptedSignals&, state::AppState&)> arrange;
    std::string expected;  // "admitted", "evicted", or the refusal
  };
  // In every row a is running and b asks to load. The pinned, busy, side-call and calibrating rows
  // each block eviction by one cause and share one refusal text. A ceiling equal to b's size lets
  // b in once a is gone, while both - 1 misses by a single byte with a pinned. The row with a
  // ceiling of 1 breaks both limits at once, which fixes which message is reported.
  const std::vector<Case> cases = {
      {"fits", roomy, std::nullopt, {}, "admitted"},
      {"over the ceiling: the idle model is evicted", roomy, llama_ram(b_), {}, "evicted"},
      {"idle model evicted", one, std::nullopt, {}, "evicted"},
      {"pinned stays", one, std::nullopt, [&](auto&, auto& s) { ASSERT_TRUE(s.pin_model(a_.claude_alias).ok()); },
       budget_refusal},
      {"busy stays", one, std::nullopt, [&](auto& sig, auto&) { sig.in_flight_by_key[a_.id] = 1; }, budget_refusal},
      {"busy side call stays", one, std::nullopt,
       [&](auto& sig, auto&) { sig.in_flight_by_key[a_.id + ":sidecall"] = 2; }, budget_refusal},
      {"calibrating stays", one, std::nullopt, [&](auto& sig, auto&) { sig.calibrating.insert(a_.id); },
       budget_refusal},
      {"freeing would not fit either",
       ram_whose_budget_holds(llama_ram(b_)) - 1'000'000'000ULL,
       std::nullopt,
       {},
       budget_refusal},
      {"ceiling exceeded although RAM fits", roomy, both - 1,
       [&](auto&, auto& s) { ASSERT_TRUE(s.pin_model(a_.claude_alias).ok()); },
       fmt::format("'{}' needs ~{:.0f}GB, which together with the ~{:.0f}GB already reserved by other resident local "
                   "models exceeds this Mac's real GPU-recommended working-set ceiling of ~{:.0f}GB (macOS's own "
                   "published limit before GPU memory pressure kicks in \u2014 lower than total RAM)",
                   b_.display_name, static_cast<double>(llama_ram(b_)) / 1e9, reserved_gb,
                   static_cast<double>(both - 1) / 1e9)},
      {"budget message wins over the ceiling", one, 1,
       [&](auto&, auto& s) { ASSERT_TRUE(s.pin_model(a_.claude_alias).ok()); }, budget_refusal},
      {"became busy between choice and stop", one, std::nullopt,
       [&](auto& sig, auto&) { sig.busy_after_checks[a_.id] = 1; },
       fmt::format("'{}' looked evictable a moment ago but a real request started dispatching to it just before "
                   "Zorvane could free it, so evicting it now would have broken that in-flight request \u2014 try "
                   "again shortly, or stop a model manually from the Local Models panel",
                   a_.display_name)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own directory, context and world, so pins, log lines, stops and
    // reservations from one row cannot decide the next.
    TempDir dir;
    auto ctx = make_test_ctx(dir.path, clock_);
    ResidencyWorld world(clock_);
    world.install(ctx->services);
    world.machine->set_total(c.ram);
    world.machine->set_ceiling(c.ceiling);
    // Started directly on the engine, not through admit, so a counts as a running model and holds
    // no reservation.
    world.llama->run(a_.id);
    if (c.arrange) c.arrange(*world.signals, *ctx->state);

    const auto outcome =
        run_to_end(world.admission->admit(*ctx, b_.id, b_.display_name, llama_ram(b_), context::EngineId::LlamaCpp));
    const bool evicted = !world.llama->stops().empty();
    if (c.expected == "evicted") {
      ASSERT_TRUE(std::holds_alternative<AdmissionReservation>(outcome));
      EXPECT_EQ(world.llama->stops(), std::vector<std::string>{a_.id});
      const auto lines = log_with(*ctx, "inference");
      // Fatal on purpose, since the checks below index the first entry.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].status, "warn");
      EXPECT_EQ(lines[0].backend, "llama_cpp");
      EXPECT_EQ(lines[0].real_model, a_.claude_alias);
      // The estimate is +0s and called calibrated because no tokens are scripted for a, so there
      // is nothing to re-prefill.
      EXPECT_EQ(lines[0].summary,
                fmt::format("Evicting '{0}' from RIZE Viraro to admit '{1}' \u2014 together they'd exceed this "
                            "machine's real planning budget, so Zorvane is freeing '{0}' now instead of "
                            "overcommitting. Its next request will pay a real, deferred cost: a calibrated re-prefill, "
                            "est. +0s, because a KV-slot restore does not avoid a full re-prefill (measured, not "
                            "assumed).",
                            a_.display_name, b_.display_name));
    } else {
      // The row that fits passes through here too: refusal() turns its reservation into the word
      // admitted.
      EXPECT_EQ(refusal(outcome), c.expected);
      EXPECT_FALSE(evicted);
      if (c.expected != "admitted") {
        EXPECT_TRUE(std::get<AdmissionRefusal>(outcome).is_error);
      }
    }
    // A decided admission holds the lock no longer.
    EXPECT_FALSE(world.admission->pending().admission_lock().is_locked());
  }
}

TEST_F(LoadAdmissionTest, TheTargetItselfIsNeverEvicted) {
  // The budget covers b alone. With a running, b's request does not fit until a is stopped; had
  // b's old instance been counted as well, stopping a would not have been enough.
  world_.machine->set_total(ram_whose_budget_holds(llama_ram(b_)));
  world_.llama->run(a_.id);
  world_.llama->run(b_.id);
  // Restarting b: a is the only candidate; b's own instance is not counted against it.
  const Outcome outcome = admit(b_);
  EXPECT_TRUE(std::holds_alternative<AdmissionReservation>(outcome)) << refusal(outcome);
  EXPECT_EQ(world_.llama->stops(), std::vector<std::string>{a_.id});
}

TEST_F(LoadAdmissionTest, UnconfirmedStopRefusesAndReservesNothing) {
  world_.machine->set_total(ram_whose_budget_holds(std::max(llama_ram(a_), llama_ram(b_))));
  world_.llama->run(a_.id);
  // The stop is attempted but not confirmed, so the memory may still be in use and b must not be
  // let in on the strength of it.
  world_.llama->stop_confirms = false;
  EXPECT_EQ(refusal(admit(b_)),
            fmt::format("Zorvane tried to free '{}' to make room for '{}' but couldn't confirm it actually stopped "
                        "within 10s \u2014 it may still be holding its memory. Check the Local Models panel, a "
                        "system monitor, `ps` or `top` before retrying.",
                        a_.display_name, b_.display_name));
  // A reservation left over from the failed attempt would count against later loads although no
  // model stands behind it.
  EXPECT_EQ(world_.admission->pending().total_bytes(), 0u);
}

TEST_F(LoadAdmissionTest, LoadAdmittedByAnEvictionKeepsItsReservationAcrossTheStop) {
  // Room for one of the three at a time; c is the smallest.
  const models::LlamaModelSpec& c = models::LLAMA_CATALOG[2];
  const std::uint64_t largest = std::max({llama_ram(a_), llama_ram(b_), llama_ram(c)});
  world_.machine->set_total(ram_whose_budget_holds(largest));
  // Premise of the test: b and c together must exceed the budget, or admitting c beside b would be
  // correct.
  ASSERT_LT(residency::planning_budget(ram_whose_budget_holds(largest)), llama_ram(b_) + llama_ram(c));
  world_.llama->run(a_.id);
  // Parks the stop of a, which keeps b's admission suspended midway so that c can ask during that
  // window.
  world_.llama->hold_stops();

  // Both admissions share one io_context on this thread, so they interleave at suspension points
  // and the order is repeatable.
  boost::asio::io_context io;
  std::optional<Outcome> first, second;
  boost::asio::co_spawn(
      io, world_.admission->admit(*ctx_, b_.id, b_.display_name, llama_ram(b_), context::EngineId::LlamaCpp),
      [&](std::exception_ptr, Outcome o) { first = std::move(o); });
  // While a is being stopped for b, c asks: b's bytes are already reserved, a still runs; c must not fit.
  poll_until(io, [&] { return world_.llama->held_stops() == 1; });
  boost::asio::co_spawn(io,
                        world_.admission->admit(*ctx_, c.id, c.display_name, llama_ram(c), context::EngineId::LlamaCpp),
                        [&](std::exception_ptr, Outcome o) { second = std::move(o); });
  // Accepts either course for c, an immediate answer or a stop of its own that is now held, so the
  // wait does not depend on which one is taken.
  poll_until(io, [&] { return second.has_value() || world_.llama->held_stops() == 2; });
  world_.llama->release_stops();
  io.run();
  // Checked before the optionals are dereferenced; an empty one means that the admission did not
  // complete.
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<AdmissionReservation>(*first)) << refusal(*first);
  // c either was refused or had to evict (it could only choose a, already going); it never got in beside b.
  EXPECT_TRUE(std::holds_alternative<AdmissionRefusal>(*second)) << "c admitted beside b";
  // The first outcome is still in scope, so b's reservation stands, and c's refusal has added
  // nothing to it.
  EXPECT_EQ(world_.admission->pending().total_bytes(), llama_ram(b_));
}

}  // namespace
}  // namespace zv::testing
