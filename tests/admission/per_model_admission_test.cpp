/*
 * Checks how calls queue for a model's permits: how many run together, how long a queued call
 * waits, who is served next, and what a call that times out or leaves gives back. Calls are
 * coroutines on an io_context, and the tests use a manual clock, so a test spawns or advances
 * first, then settles the context, and only then looks at results. Permits are counted per key,
 * which is how main and side calls of one model can be kept apart. The last tests derive the
 * permit count for MLX models and run whole calls through admission.
 */
#include "admission/per_model_admission.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "admission/admit_call.hpp"
#include "admission/support.hpp"
#include "async/cancellation.hpp"
#include "log/log.hpp"
#include "models/mlx_catalog.hpp"
#include "support/catalog_picks.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace zv::admission {
namespace {

using namespace std::chrono_literals;
using testing::Outcome;
using testing::progress;
using testing::ScriptedWitness;
using testing::settle;
using testing::spawn;

// The first MLX row with a drafter, which runs one call at a time.
const models::MlxModelSpec& serial_drafter_row() {
  return zv::testing::mlx_where([](const models::MlxModelSpec& s) { return s.drafter.has_value(); });
}

const std::string kBusy =
    "'m' is busy with another long-running request (a slow cold prefill or an earlier generation still in flight) "
    "\u2014 this is a queue-wait timeout, not a failure. The in-flight request keeps running; try again in a moment, "
    "or check the Live Log to see how long it's been going.";

class QueueWait : public ::testing::Test {
 protected:
  // Starts a call with a 30s slice and a 100s cap on the whole wait. Nothing has run when this
  // returns; settle the context before reading the outcome.
  std::shared_ptr<Outcome<AdmissionResult>> acquire(std::shared_ptr<const stream::PrefillWitness> witness = nullptr,
                                                    std::string key = "m", std::uint64_t permits = 1) {
    return spawn(io_, admission_.acquire_with_witness(log_, std::move(key), permits, {30s, 100s}, std::move(witness),
                                                      QueueLine{log::LogCategory::LlamaAdmission, "queued"}));
  }
  // Moves the permit out of the outcome, so each outcome can be taken once. The caller then owns
  // the slot until it releases or destroys the permit. If the wait ended in a timeout instead,
  // std::get throws.
  async::AdmissionPermit take(const std::shared_ptr<Outcome<AdmissionResult>>& out) {
    EXPECT_TRUE(out->done);
    return std::move(std::get<async::AdmissionPermit>(*out->value));
  }
  void advance(std::chrono::seconds step) {
    clock_->advance(step);
    settle(io_);
  }
  std::size_t queue_lines() const {
    std::size_t n = 0;
    for (const auto& e : log_.list()) n += e.category == "llama_admission";
    return n;
  }

  // Declared before the log and the admission object, whose initialisers read it.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  boost::asio::io_context io_;
  log::LogStore log_{clock_};
  PerModelAdmission admission_{clock_};
};

TEST_F(QueueWait, SemaphoresByCount) {
  // A count of 0 is raised to 1, so that the model can still run. Asking for 1 afterwards is
  // therefore no change and returns the same semaphore.
  auto zero = admission_.semaphore_for("k", 0);
  EXPECT_EQ(zero->available(), 1u);
  EXPECT_EQ(admission_.semaphore_for("k", 1), zero);
  auto held = zero->try_acquire();
  // A changed count gives a new semaphore instead of resizing the old one. The call held on the
  // old one takes nothing from the new, so during the change up to 1 + 3 = 4 calls can be in
  // flight.
  auto wider = admission_.semaphore_for("k", 3);
  EXPECT_NE(wider, zero);
  EXPECT_EQ(wider->available(), 3u);
  EXPECT_EQ(zero->in_flight(), 1u) << "a call already admitted keeps its permit of the old semaphore";
  EXPECT_EQ(admission_.waiting_count("never"), 0u);
  EXPECT_EQ(admission_.in_flight_count("never"), 0u);
}

TEST_F(QueueWait, GgufKeysAndPermitCounts) {
  struct Case {
    std::uint32_t slots;
    bool side_call;
    std::string key;
    std::uint64_t permits;
  };
  // With 4 slots one is set aside for side calls, which leaves 4 - 1 = 3 for the main key, and the
  // side call gets a key of its own. With 1 slot there is nothing to split, so the side call
  // shares the main key and its single permit. A slot count of 0 still yields one permit.
  for (const Case& c : std::vector<Case>{{4, false, "g", 3},
                                         {4, true, "g:sidecall", 1},
                                         {2, false, "g", 1},
                                         {1, false, "g", 1},
                                         {1, true, "g", 1},
                                         {0, true, "g", 1}}) {
    const AdmissionKey key = llama_admission_key("g", c.slots, c.side_call);
    EXPECT_EQ(key.key, c.key) << c.slots << c.side_call;
    EXPECT_EQ(key.permits, c.permits) << c.slots << c.side_call;
  }
  EXPECT_EQ(llama_call_queue_line("g", llama_admission_key("g", 4, true), true).category,
            log::LogCategory::LlamaAdmissionSidecall);
  // The text names the 3 permits of the main key, not the model's 4 slots.
  EXPECT_EQ(llama_call_queue_line("g", llama_admission_key("g", 4, false), false).summary,
            "g: queued behind another in-flight RIZE Viraro main-conversation call for this model \u2014 every one of "
            "its 3 real request slot(s) reserved for main-conversation traffic was already in use, so this call "
            "waited its turn");
}

TEST_F(QueueWait, ThreeMainCallsRunTogetherWhileASideCallHasItsOwnSlot) {
  std::vector<async::AdmissionPermit> held;
  const AdmissionKey main = llama_admission_key("g", 4, false);
  for (int i = 0; i < 3; ++i) {
    auto out = acquire(nullptr, main.key, main.permits);
    settle(io_);
    held.push_back(take(out));
  }
  // The main key's 3 permits are all held, so this call queues, while the side call passes at once
  // because its key has its own semaphore.
  auto fourth = acquire(nullptr, main.key, main.permits);
  const AdmissionKey side = llama_admission_key("g", 4, true);
  auto side_call = acquire(nullptr, side.key, side.permits);
  settle(io_);
  EXPECT_FALSE(fourth->done);
  EXPECT_TRUE(side_call->done);
  EXPECT_EQ(admission_.in_flight_count("g"), 3u);
  EXPECT_EQ(admission_.waiting_count("g"), 1u);
  // Destroying the permit frees the slot, but the waiter takes it only when the context runs
  // again.
  held.pop_back();
  settle(io_);
  EXPECT_TRUE(fourth->done);
}

// How a queued call behind a held permit ends, by what the engine reports between slices.
TEST_F(QueueWait, SlicesAreRenewedOnlyWhilePrefillAdvances) {
  struct Case {
    const char* name;
    std::vector<std::optional<stream::PrefillProgressSample>> reports;  // the newest report before each slice ends
    bool with_witness;
    std::chrono::seconds times_out_after;
  };
  // The slices end at 30s, 60s and 90s, and the last is cut to 10s by the 100s cap, so steady
  // progress ends at 100s even though the fourth report still rises. In the two 60s cases the
  // first report, 10 against the starting 0, renews the wait once. The second does not, because
  // the prefill has completed or the count has stayed at 10.
  const std::vector<Case> cases = {
      {"no witness: one slice", {}, false, 30s},
      {"witness silent: one slice", {std::nullopt}, true, 30s},
      {"rising progress: renewed up to the cap", {progress(10), progress(20), progress(30), progress(40)}, true, 100s},
      {"progress, then the prefill completes", {progress(10), progress(20, true)}, true, 60s},
      {"progress that stops moving", {progress(10), progress(10)}, true, 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so no permit or waiter carries over. The log is shared by the
    // cases, which is why the queue lines are compared with a count taken beforehand.
    PerModelAdmission admission(clock_);
    auto witness = std::make_shared<ScriptedWitness>();
    // The baseline must be in place before the queued call starts, because later reports are
    // judged against it.
    witness->set(progress(0));
    auto first = spawn(io_, admission.acquire_with_witness(log_, "m", 1, {30s, 100s}, nullptr, {}));
    settle(io_);
    async::AdmissionPermit held = take(first);
    const std::size_t lines_before = queue_lines();
    auto queued = spawn(
        io_, admission.acquire_with_witness(log_, "m", 1, {30s, 100s},
                                            c.with_witness ? witness : std::shared_ptr<const stream::PrefillWitness>(),
                                            QueueLine{log::LogCategory::LlamaAdmission, "queued"}));
    settle(io_);
    EXPECT_EQ(admission.waiting_count("m"), 1u);
    std::chrono::seconds waited{0};
    std::size_t report = 0;
    // The 200s bound ends the loop if the wait never times out, so the checks below fail instead
    // of the test hanging.
    while (!queued->done && waited < 200s) {
      witness->set(report < c.reports.size() ? c.reports[report] : std::optional<stream::PrefillProgressSample>{});
      ++report;
      // Follows the slice ends: 30s three times, then 100 - 90 = 10s.
      const auto step = std::min<std::chrono::seconds>(30s, 100s - waited);
      // Stops one second short of the slice end to prove that the wait does not end early; the
      // remaining second then completes the slice.
      clock_->advance(step - 1s);
      settle(io_);
      ASSERT_FALSE(queued->done) << "ended early, at " << (waited + step - 1s).count() << "s";
      advance(1s);
      waited += step;
    }
    EXPECT_EQ(waited, c.times_out_after);
    ASSERT_TRUE(queued->done);
    ASSERT_TRUE(std::holds_alternative<QueueWaitTimedOut>(*queued->value));
    EXPECT_EQ(std::get<QueueWaitTimedOut>(*queued->value).message(), kBusy);
    EXPECT_EQ(queue_lines() - lines_before, 1u) << "one queue line however many slices";
    EXPECT_EQ(admission.waiting_count("m"), 0u);
    // The call that timed out never held a permit, so the one in flight is still the first call's.
    EXPECT_EQ(admission.in_flight_count("m"), 1u);
    held.release();
    EXPECT_EQ(admission.in_flight_count("m"), 0u);
  }
  // The message quotes the whole key, suffix included: ten characters, two quotes and a space make
  // 13.
  EXPECT_EQ(QueueWaitTimedOut{"g:sidecall"}.message().substr(0, 13), "'g:sidecall' ");
}

TEST_F(QueueWait, AFreedPermitGoesToTheOldestWaiterAndNoLineWithoutQueueing) {
  auto first = acquire();
  settle(io_);
  EXPECT_EQ(queue_lines(), 0u);
  async::AdmissionPermit held = take(first);
  std::vector<std::shared_ptr<Outcome<AdmissionResult>>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(acquire());
  settle(io_);
  EXPECT_EQ(queue_lines(), 3u);
  EXPECT_EQ(admission_.waiting_count("m"), 3u);
  // The waiters are visited in the order they queued. Each release must complete exactly the next
  // one, or take() finds an outcome that is not done.
  for (auto& w : waiters) {
    held.release();
    EXPECT_EQ(admission_.in_flight_count("m"), 0u) << "lowered before the next waiter takes the slot";
    settle(io_);
    held = take(w);
    EXPECT_EQ(admission_.in_flight_count("m"), 1u);
  }
  EXPECT_EQ(admission_.waiting_count("m"), 0u);
}

TEST_F(QueueWait, ACallerThatLeavesWhileQueuedFreesItsPlace) {
  auto first = acquire();
  settle(io_);
  async::AdmissionPermit held = take(first);
  boost::asio::cancellation_signal leave;
  bool left = false;
  // Spawned directly and not through acquire(), because this call needs its own cancellation slot.
  // The handler receives an exception when the wait is cancelled and none when it ends normally.
  boost::asio::co_spawn(io_, admission_.acquire_with_witness(log_, "m", 1, {30s, 100s}, nullptr, {}),
                        boost::asio::bind_cancellation_slot(
                            leave.slot(), [&](std::exception_ptr e, AdmissionResult) { left = e != nullptr; }));
  auto next = acquire();
  settle(io_);
  EXPECT_EQ(admission_.waiting_count("m"), 2u);
  // This only asks the coroutine to stop. It unwinds, and gives its place in the queue back, when
  // the context is settled.
  leave.emit(boost::asio::cancellation_type::terminal);
  settle(io_);
  EXPECT_TRUE(left);
  EXPECT_EQ(admission_.waiting_count("m"), 1u);
  // The departed call was ahead of this waiter. If its place were still taken, the freed permit
  // would go to it and the next call would stay queued.
  held.release();
  settle(io_);
  ASSERT_TRUE(next->done);
  take(next).release();
  EXPECT_EQ(admission_.waiting_count("m"), 0u);
  EXPECT_EQ(admission_.in_flight_count("m"), 0u);
  EXPECT_EQ(clock_->listener_count(), 0u) << "no slice timer left behind";
}

TEST(MlxConcurrency, SerialDrafterThenSettingThenMachineThenFour) {
  const auto* serial = &serial_drafter_row();
  const auto* plain = &zv::testing::mlx_where([](const models::MlxModelSpec& s) { return !s.drafter; });
  settings::GuardSettings settings;
  settings.mlx_max_concurrent_per_model = 3;
  // The serial drafter outranks both the setting of 3 and the machine's 6.
  EXPECT_EQ(mlx_permit_count(serial, settings, 6), 1u);
  // The result is a changed copy. The settings passed in keep their 3, which the checks below rely
  // on.
  EXPECT_EQ(force_serial_admission_for_serial_drafter(serial, settings).mlx_max_concurrent_per_model, 1u);
  EXPECT_EQ(force_serial_admission_for_serial_drafter(plain, settings).mlx_max_concurrent_per_model, 3u);
  EXPECT_EQ(mlx_permit_count(plain, settings, 6), 3u);
  // Without a setting the machine's value of 6 applies. With no row and no machine value either,
  // the count falls back to 4.
  settings.mlx_max_concurrent_per_model.reset();
  EXPECT_EQ(mlx_permit_count(plain, settings, 6), 6u);
  EXPECT_EQ(mlx_permit_count(nullptr, settings, std::nullopt), 4u);
}

boost::asio::awaitable<int> answer_when(async::CancellationSignal go) {
  co_await go.wait();
  co_return 1;
}

TEST(AdmitMlxCall, ASerialDrafterModelRunsOneCallAtATime) {
  const auto& serial = serial_drafter_row();
  zv::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto ctx = zv::testing::make_test_ctx(dir.path, clock);
  boost::asio::io_context io;
  const std::string name = zv::testing::mlx_path(serial);
  settings::GuardSettings settings;
  // The 4 asked for here must not take effect: the drafter forces 1, and the queue line below
  // reports that 1 as the limit.
  settings.mlx_max_concurrent_per_model = 4;
  async::CancellationSignal go;
  // Both calls wait on copies of one signal, and the copies share its state, so a single fire
  // releases both.
  auto first = spawn(io, admit_mlx_call<int>(*ctx, name, settings, answer_when(go)));
  auto second = spawn(io, admit_mlx_call<int>(*ctx, name, settings, answer_when(go)));
  settle(io);
  EXPECT_EQ(ctx->services.admission->admission.in_flight_count(name), 1u);
  EXPECT_EQ(ctx->services.admission->admission.waiting_count(name), 1u);
  const auto lines = zv::testing::log_with(*ctx, "mlx_admission");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].backend, "mlx");
  EXPECT_EQ(lines[0].summary, name +
                                  ": queued behind another in-flight MLX call for this model — Zorvane admits up "
                                  "to 1 concurrent calls per model (configured in Settings via "
                                  "mlx_max_concurrent_per_model) — every slot was already in use, so this call "
                                  "waited its turn");
  // The first call answers and frees the slot, and only then does the second start. It finds the
  // signal already fired, so it answers in the same settle; a signal that woke only present
  // waiters would leave it hanging.
  go.fire();
  settle(io);
  ASSERT_TRUE(first->done && second->done);
  EXPECT_EQ(std::get<int>(*second->value), 1);
  EXPECT_EQ(ctx->services.admission->admission.in_flight_count(name), 0u);
}

}  // namespace
}  // namespace zv::admission
