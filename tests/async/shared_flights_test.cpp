#include "async/shared_flights.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <list>
#include <optional>
#include <thread>

#include "async/async_mutex.hpp"
#include "async/cancellation.hpp"
#include "async/support.hpp"
#include "support/wait_until.hpp"

namespace zv::async {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A task that holds a lock until it is told to end (or is dropped), and counts its runs.
struct HeldTask {
  AsyncMutex lock;
  CancellationSignal finish;
  std::atomic<int> runs = 0;
  std::atomic<bool> dropped = false;

  asio::awaitable<void> run() {
    ++runs;
    auto held = co_await lock.lock();
    try {
      co_await finish.wait();
    } catch (const boost::system::system_error&) {
      dropped = true;
      throw;
    }
  }
};

// One caller of a key: enters it, runs the task when it holds the claim, waits at most its limit.
struct Caller {
  std::chrono::nanoseconds limit;
  asio::cancellation_signal cancel;
  std::optional<bool> joined;
  std::optional<FlightEnd> end;
  std::optional<std::string> note;
  bool aborted = false;
  bool lock_free_on_return = false;
  CancellationSignal returned;
};

class SharedFlightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { ctx_.run(); });
  }
  void TearDown() override {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }

  void start(Caller& caller) {
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          try {
            auto entry = co_await flights_.enter("model");
            caller.joined = entry.joined();
            if (entry.joined()) {
              caller.end = co_await entry.wait_within(clock_, caller.limit);
            } else {
              caller.end = co_await entry.run_within(ctx_.get_executor(), task_.run(), clock_, caller.limit);
            }
            caller.note = entry.note();
          } catch (const boost::system::system_error&) {
            caller.aborted = true;
          }
          caller.lock_free_on_return = !task_.lock.is_locked();
          caller.returned.fire();
        },
        asio::bind_cancellation_slot(caller.cancel.slot(), asio::detached));
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::thread thread_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  SharedFlights flights_;
  HeldTask task_;
};

// The second caller joins the first one's task. When the first leaves (at its limit, or cancelled as a client that
// hangs up), the task goes on for the second, which sees it finish; the task ran once.
TEST_F(SharedFlightsTest, ACallerThatLeavesLeavesTheTaskToThoseStillWaiting) {
  for (const bool cancel_the_first : {false, true}) {
    SCOPED_TRACE(cancel_the_first ? "the first caller cancelled" : "the first caller's limit passed");
    task_.finish = CancellationSignal();
    task_.runs = 0;
    Caller first{.limit = 5s};
    Caller second{.limit = 60s};
    start(first);
    ASSERT_TRUE(zv::testing::wait_until([&] { return task_.lock.is_locked(); }));
    start(second);
    ASSERT_TRUE(zv::testing::wait_until([&] { return second.joined.has_value(); }));
    EXPECT_TRUE(*second.joined);
    if (cancel_the_first) {
      asio::post(ctx_, [&] { first.cancel.emit(asio::cancellation_type::terminal); });
    } else {
      clock_->advance(5s);
    }
    ASSERT_TRUE(zv::testing::wait_until([&] { return first.returned.fired(); }));
    EXPECT_EQ(first.aborted, cancel_the_first);
    if (!cancel_the_first) {
      EXPECT_EQ(first.end, FlightEnd::left);
    }
    EXPECT_FALSE(first.lock_free_on_return) << "the task was dropped under the second caller";
    EXPECT_EQ(flights_.waiters("model"), 1u);
    task_.finish.fire();
    ASSERT_TRUE(zv::testing::wait_until([&] { return second.returned.fired(); }));
    EXPECT_EQ(second.end, FlightEnd::finished);
    EXPECT_FALSE(task_.dropped);
    EXPECT_EQ(task_.runs, 1);
    EXPECT_EQ(flights_.waiters("model"), 0u);
  }
}

// The last caller to leave (at its limit, or cancelled) drops the task: it has let go of what it held when that
// caller returns, and the next caller starts the task anew.
TEST_F(SharedFlightsTest, TheLastCallerToLeaveDropsTheTask) {
  for (const bool cancel_the_last : {false, true}) {
    SCOPED_TRACE(cancel_the_last ? "the last caller cancelled" : "the last caller's limit passed");
    task_.finish = CancellationSignal();
    task_.runs = 0;
    task_.dropped = false;
    Caller first{.limit = 5s};
    Caller second{.limit = 10s};
    start(first);
    ASSERT_TRUE(zv::testing::wait_until([&] { return task_.lock.is_locked(); }));
    start(second);
    ASSERT_TRUE(zv::testing::wait_until([&] { return second.joined.has_value(); }));
    ASSERT_TRUE(clock_->wait_for_listeners(2, 10s)) << "both callers' limits count from before the first advance";
    clock_->advance(5s);
    ASSERT_TRUE(zv::testing::wait_until([&] { return first.returned.fired(); }));
    EXPECT_EQ(first.end, FlightEnd::left);
    EXPECT_FALSE(task_.dropped);
    if (cancel_the_last) {
      asio::post(ctx_, [&] { second.cancel.emit(asio::cancellation_type::terminal); });
    } else {
      clock_->advance(5s);
    }
    ASSERT_TRUE(zv::testing::wait_until([&] { return second.returned.fired(); }));
    EXPECT_EQ(second.aborted, cancel_the_last);
    if (!cancel_the_last) {
      EXPECT_EQ(second.end, FlightEnd::dropped);
    }
    EXPECT_TRUE(task_.dropped);
    EXPECT_TRUE(second.lock_free_on_return);
    EXPECT_EQ(flights_.waiters("model"), 0u);

    Caller third{.limit = 5s};
    start(third);
    ASSERT_TRUE(zv::testing::wait_until([&] { return third.joined.has_value(); }));
    EXPECT_FALSE(*third.joined);
    task_.finish.fire();
    ASSERT_TRUE(zv::testing::wait_until([&] { return third.returned.fired(); }));
    EXPECT_EQ(third.end, FlightEnd::finished);
    EXPECT_EQ(task_.runs, 2);
  }
}

// The caller that drops the task keeps the key while it clears what the task left: a caller entering meanwhile
// neither joins the dropped task nor starts the key anew (where the clearing would reach its fresh start) until the
// dropping caller lets its entry go.
TEST_F(SharedFlightsTest, TheCallerThatDropsTheTaskKeepsTheKeyWhileItClears) {
  CancellationSignal cleared;
  std::optional<FlightEnd> end;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        auto entry = co_await flights_.enter("model");
        end = co_await entry.run_within(ctx_.get_executor(), task_.run(), clock_, 5s);
        co_await cleared.wait();
      },
      asio::detached);
  ASSERT_TRUE(zv::testing::wait_until([&] { return task_.lock.is_locked(); }));
  ASSERT_TRUE(clock_->wait_for_listeners(1, 10s));
  clock_->advance(5s);
  ASSERT_TRUE(zv::testing::wait_until([&] { return end.has_value(); }));
  EXPECT_EQ(*end, FlightEnd::dropped);
  Caller next{.limit = 5s};
  start(next);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(next.joined.has_value()) << "the key was entered while the dropping caller cleared";
  asio::post(ctx_, [&] { cleared.fire(); });
  ASSERT_TRUE(zv::testing::wait_until([&] { return next.joined.has_value(); }));
  EXPECT_FALSE(*next.joined);
  // The caller has entered the key; its task starts right after, on the task's own strand.
  EXPECT_TRUE(zv::testing::wait_until([&] { return task_.runs == 2; }));
  task_.finish.fire();
  ASSERT_TRUE(zv::testing::wait_until([&] { return next.returned.fired(); }));
  EXPECT_EQ(next.end, FlightEnd::finished);
}

// While a caller holds the key's claim (deciding whether to run anything), a second caller entering the key waits:
// it joins the task the claimant runs, or claims the key itself when the claimant lets it go without running one.
TEST_F(SharedFlightsTest, ACallerEnteringWhileTheKeyIsClaimedWaitsForTheClaimant) {
  for (const bool claimant_runs : {true, false}) {
    SCOPED_TRACE(claimant_runs ? "the claimant runs the task" : "the claimant runs nothing");
    CancellationSignal decided;
    std::optional<bool> claimant_joined;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          auto entry = co_await flights_.enter("model");
          claimant_joined = entry.joined();
          co_await decided.wait();
          if (claimant_runs) (void)co_await entry.run_within(ctx_.get_executor(), task_.run(), clock_, std::nullopt);
        },
        asio::detached);
    ASSERT_TRUE(zv::testing::wait_until([&] { return claimant_joined.has_value(); }));
    EXPECT_FALSE(*claimant_joined);
    Caller second{.limit = 5s};
    start(second);
    asio::post(ctx_, [&] { decided.fire(); });
    ASSERT_TRUE(zv::testing::wait_until([&] { return second.joined.has_value(); }));
    EXPECT_EQ(*second.joined, claimant_runs);
    task_.finish.fire();
    ASSERT_TRUE(zv::testing::wait_until([&] { return second.returned.fired(); }));
    EXPECT_EQ(second.end, FlightEnd::finished);
    task_.finish = CancellationSignal();
  }
}

// A key is busy from its claim until its task has ended, and only a free key can be claimed at once. A note standing
// on the key reaches every caller waiting on its task under way, in its words for them (the one that ran it too), and
// none once it is taken back.
TEST_F(SharedFlightsTest, AKeyIsBusyFromItsClaimToItsTasksEndAndItsCallersReadTheNoteStandingOnIt) {
  EXPECT_FALSE(flights_.busy("model"));
  {
    const auto claim = flights_.try_claim("model");
    ASSERT_TRUE(claim.has_value());
    EXPECT_FALSE(claim->joined());
    EXPECT_TRUE(flights_.busy("model"));
    EXPECT_FALSE(flights_.try_claim("model").has_value());
  }
  EXPECT_FALSE(flights_.busy("model"));

  Caller first{.limit = 60s};
  Caller second{.limit = 60s};
  start(first);
  ASSERT_TRUE(zv::testing::wait_until([&] { return task_.lock.is_locked(); }));
  start(second);
  ASSERT_TRUE(zv::testing::wait_until([&] { return second.joined.has_value(); }));
  EXPECT_TRUE(flights_.busy("model"));
  EXPECT_FALSE(flights_.try_claim("model").has_value());
  {
    const auto standing = flights_.stand_note("model", {"stopped as it started", "stopped"});
    task_.finish.fire();
    ASSERT_TRUE(zv::testing::wait_until([&] { return first.returned.fired() && second.returned.fired(); }));
  }
  EXPECT_EQ(first.note, "stopped as it started");
  EXPECT_EQ(second.note, "stopped as it started");
  EXPECT_FALSE(flights_.busy("model"));

  task_.finish = CancellationSignal();
  Caller third{.limit = 60s};
  start(third);
  ASSERT_TRUE(zv::testing::wait_until([&] { return task_.lock.is_locked(); }));
  task_.finish.fire();
  ASSERT_TRUE(zv::testing::wait_until([&] { return third.returned.fired(); }));
  EXPECT_FALSE(third.note.has_value());
}

// A note stands for every caller at the key until it is taken back: the claimant deciding, which then runs no task,
// the caller waiting for the claim, and a caller arriving after it was left, which starts nothing either, each in its
// words for callers that waited on no task; no use is counted meanwhile. Callers entering once it is taken back read
// none.
TEST_F(SharedFlightsTest, ANoteStandsForEveryCallerUntilTakenBackAndNoTaskRunsMeanwhile) {
  CancellationSignal decided;
  std::optional<FlightEnd> claimant_end;
  std::optional<std::string> claimant_note;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        auto entry = co_await flights_.enter("model");
        co_await decided.wait();
        claimant_end = co_await entry.run_within(ctx_.get_executor(), task_.run(), clock_, std::nullopt);
        claimant_note = entry.note();
      },
      asio::detached);
  ASSERT_TRUE(zv::testing::wait_until([&] { return flights_.busy("model"); }));
  std::optional<std::string> waiting_note;
  CancellationSignal waited;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        auto entry = co_await flights_.enter("model");
        waiting_note = entry.note();
        waited.fire();
      },
      asio::detached);
  ASSERT_TRUE(zv::testing::wait_until([&] { return flights_.entering("model") == 1; }));
  std::optional<SharedFlights::StandingNote> standing =
      flights_.stand_note("model", {"stopped as it started", "stopped"});
  asio::post(ctx_, [&] { decided.fire(); });
  ASSERT_TRUE(zv::testing::wait_until([&] { return waited.fired() && claimant_end.has_value(); }));
  EXPECT_EQ(*claimant_end, FlightEnd::finished);
  EXPECT_EQ(claimant_note, "stopped");
  EXPECT_EQ(waiting_note, "stopped");

  Caller late{.limit = 5s};
  start(late);
  ASSERT_TRUE(zv::testing::wait_until([&] { return late.returned.fired(); }));
  EXPECT_EQ(late.note, "stopped");
  EXPECT_EQ(late.end, FlightEnd::finished);
  EXPECT_FALSE(flights_.try_use("model").has_value()) << "a use was counted under a standing note";
  EXPECT_EQ(task_.runs, 0);

  standing.reset();
  EXPECT_TRUE(flights_.try_use("model").has_value());
  Caller later{.limit = 5s};
  start(later);
  ASSERT_TRUE(zv::testing::wait_until([&] { return task_.lock.is_locked(); }));
  task_.finish.fire();
  ASSERT_TRUE(zv::testing::wait_until([&] { return later.returned.fired(); }));
  EXPECT_FALSE(later.note.has_value());
  EXPECT_EQ(task_.runs, 1);
}

// A caller attending the key reads a note standing when it arrived or left while it attends, and keeps it once the
// note is taken back; one arriving after reads none. A wait for the notes standing when it began ends once those are
// taken back, whatever note was left since, or at its deadline.
TEST_F(SharedFlightsTest, AnAttendingCallerReadsTheNotesLeftWhileItAttendsAndAWaitEndsWithTheNotesItFound) {
  const SharedFlights::Note first_stop{"stopped as it started", "stopped"};
  const SharedFlights::Note second_stop{"stopped again as it started", "stopped again"};
  {
    const auto before = flights_.attend("model");
    EXPECT_FALSE(before.note().has_value());
    std::optional<SharedFlights::StandingNote> standing = flights_.stand_note("model", first_stop);
    const auto during = flights_.attend("model");
    standing.reset();
    EXPECT_EQ(before.note(), "stopped");
    EXPECT_EQ(during.note(), "stopped");
    EXPECT_FALSE(flights_.attend("model").note().has_value());
  }
  for (const bool taken_back_in_time : {true, false}) {
    SCOPED_TRACE(taken_back_in_time ? "taken back in time" : "the deadline comes first");
    std::optional<SharedFlights::StandingNote> first = flights_.stand_note("model", first_stop);
    std::optional<bool> ended;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          ended = co_await flights_.until_notes_taken_back("model", clock_, clock_->now_monotonic() + 5s);
        },
        asio::detached);
    ASSERT_TRUE(clock_->wait_for_listeners(1, 10s));
    std::optional<SharedFlights::StandingNote> second = flights_.stand_note("model", second_stop);
    if (taken_back_in_time) {
      first.reset();
    } else {
      clock_->advance(5s);
    }
    ASSERT_TRUE(zv::testing::wait_until([&] { return ended.has_value(); }));
    EXPECT_EQ(*ended, taken_back_in_time);
    EXPECT_EQ(flights_.standing_note("model"), "stopped again");
  }
  std::atomic<bool> at_once = false;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        (void)co_await flights_.until_notes_taken_back("other model", clock_, std::nullopt);
        at_once = true;
      },
      asio::detached);
  EXPECT_TRUE(zv::testing::wait_until([&] { return at_once.load(); }));
}

// A note left while the key's task is under way can be revoked by its tag until that task ends: it then stands no
// more (a wait for the notes standing ends) and leaves every caller it reached, which reads the older note it also
// holds, or none. At the task's end, before its waiters read it, it is decided, as a note left while no task is under
// way is at once: neither is revoked any more. A note of another tag, or of none, is never revoked.
TEST_F(SharedFlightsTest, ANoteLeftDuringATaskIsRevocableByItsTagUntilTheTaskEnds) {
  const SharedFlights::Note stop{"stopped as it started", "stopped"};
  const SharedFlights::Note disable{"disabled as it started", "disabled", "", "disable"};
  struct Case {
    std::string what;
    std::vector<SharedFlights::Note> left;  // oldest first
    bool revoked_once_it_ended;
    std::vector<bool> revoked;  // of each note left
    std::optional<std::string> read;
  };
  const std::vector<Case> cases = {
      {"a Disable revoked during the task", {disable}, false, {true}, std::nullopt},
      {"a Disable revoked once the task ended", {disable}, true, {false}, "disabled as it started"},
      {"a Stop, revoked by the Disable's tag", {stop}, false, {false}, "stopped as it started"},
      {"a Stop, then a Disable revoked", {stop, disable}, false, {false, true}, "stopped as it started"},
      {"a Disable, then a Stop, the Disable revoked", {disable, stop}, false, {true, false}, "stopped as it started"},
  };
  std::list<Caller> callers;  // kept to the end: a caller's coroutine lets go of it a moment after it returned
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    task_.finish = CancellationSignal();
    Caller& runner = callers.emplace_back();
    Caller& joiner = callers.emplace_back();
    runner.limit = joiner.limit = 60s;
    start(runner);
    ASSERT_TRUE(zv::testing::wait_until([&] { return task_.lock.is_locked(); }));
    start(joiner);
    ASSERT_TRUE(zv::testing::wait_until([&] { return joiner.joined.has_value(); }));
    const auto attending = flights_.attend("model");
    std::vector<SharedFlights::StandingNote> standing;
    for (const auto& note : c.left) standing.push_back(flights_.stand_note("model", note));
    const auto arrived_after = flights_.attend("model");
    std::atomic<bool> notes_gone = false;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          (void)co_await flights_.until_notes_taken_back("model", clock_, std::nullopt);
          notes_gone = true;
        },
        asio::detached);
    const std::size_t to_revoke = std::ranges::count(c.revoked, true);
    if (!c.revoked_once_it_ended) {
      EXPECT_EQ(flights_.revoke("model", "disable"), to_revoke);
      EXPECT_EQ(zv::testing::wait_until([&] { return notes_gone.load(); }, 100ms), to_revoke == c.left.size())
          << "a wait for the notes standing ended while one stood, or went on once none did";
    }
    task_.finish.fire();
    ASSERT_TRUE(zv::testing::wait_until([&] { return runner.returned.fired() && joiner.returned.fired(); }));
    EXPECT_EQ(flights_.revoke("model", "disable"), 0u) << "a note was revoked after the task it waited for ended";
    EXPECT_EQ(runner.note, c.read);
    EXPECT_EQ(joiner.note, c.read);
    EXPECT_EQ(attending.note().has_value(), c.read.has_value());
    EXPECT_EQ(arrived_after.note().has_value(), c.read.has_value());
    for (std::size_t i = 0; i < standing.size(); ++i) EXPECT_EQ(standing[i].decide(), !c.revoked[i]) << i;
    EXPECT_EQ(flights_.standing_notes("model"), c.left.size() - to_revoke);
    standing.clear();
    ASSERT_TRUE(zv::testing::wait_until([&] { return notes_gone.load(); }));
  }

  // No task under way: decided at once, the claimant reads it and runs nothing.
  auto standing = flights_.stand_note("model", disable);
  EXPECT_EQ(flights_.revoke("model", "disable"), 0u);
  EXPECT_TRUE(standing.decide());
  Caller claimant{.limit = 5s};
  start(claimant);
  ASSERT_TRUE(zv::testing::wait_until([&] { return claimant.returned.fired(); }));
  EXPECT_EQ(claimant.note, "disabled");
  EXPECT_EQ(claimant.end, FlightEnd::finished);
}

// A note left only while its action still stands (a Disable's, while the alias reads disabled) is asked and left under
// the lock that a revoke takes. An undoing that lands right after the question (an Enable: its state change, then its
// revoke, on a thread of its own) revokes the note; one before it leaves none. The question waits a moment for that
// revoke, which can only come once the note stands: the task's caller, as the task ends, reads no note.
TEST_F(SharedFlightsTest, ANoteLeftWhileItsActionStandsIsRevokedByAnUndoingThatLandsAsItIsAsked) {
  const SharedFlights::Note disable{"disabled as it started", "disabled", "", "disable"};
  std::list<Caller> callers;  // kept to the end: a caller's coroutine lets go of it a moment after it returned
  for (const bool undone_before : {false, true}) {
    SCOPED_TRACE(undone_before ? "undone before the question" : "undone right after the question");
    task_.finish = CancellationSignal();
    Caller& runner = callers.emplace_back();
    runner.limit = 60s;
    start(runner);
    ASSERT_TRUE(zv::testing::wait_until([&] { return task_.lock.is_locked(); }));
    std::atomic<bool> stands = !undone_before;
    std::atomic<bool> revoked = false;
    std::size_t revoked_count = 0;
    std::thread undoing;
    auto standing = flights_.stand_note_if("model", disable, [&] {
      const bool still = stands.load();
      undoing = std::thread([&] {
        stands = false;
        revoked_count = flights_.revoke("model", "disable");
        revoked = true;
      });
      EXPECT_FALSE(zv::testing::wait_until([&] { return revoked.load(); }, 200ms))
          << "the revoke ran between the question and the note";
      return still;
    });
    undoing.join();
    EXPECT_EQ(standing.has_value(), !undone_before);
    EXPECT_EQ(revoked_count, undone_before ? 0u : 1u);
    EXPECT_EQ(flights_.standing_notes("model"), 0u);
    if (standing) {
      EXPECT_FALSE(standing->decide()) << "the undoing was lost";
    }
    task_.finish.fire();
    ASSERT_TRUE(zv::testing::wait_until([&] { return runner.returned.fired(); }));
    EXPECT_EQ(runner.note, std::nullopt);
  }
}

// A caller waits for another caller's claim at most until its deadline; a claim let go before then is its own.
// While a claim taken for a named purpose is held, that name is what the key's holder reads.
TEST_F(SharedFlightsTest, ACallerWaitsForTheClaimOnlyUntilItsDeadline) {
  for (const bool released_in_time : {false, true}) {
    SCOPED_TRACE(released_in_time ? "the claim is let go in time" : "the deadline comes first");
    auto claim = flights_.try_claim("model", "delete");
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(flights_.holder("model"), "delete");
    std::optional<bool> entered;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          auto entry = co_await flights_.enter("model", clock_, clock_->now_monotonic() + 5s);
          entered = entry.has_value();
        },
        asio::detached);
    ASSERT_TRUE(clock_->wait_for_listeners(1, 10s));
    if (released_in_time) {
      claim.reset();
    } else {
      clock_->advance(5s);
    }
    ASSERT_TRUE(zv::testing::wait_until([&] { return entered.has_value(); }));
    EXPECT_EQ(*entered, released_in_time);
    claim.reset();
    EXPECT_FALSE(flights_.holder("model").has_value());
    EXPECT_FALSE(flights_.busy("model"));
  }
}

// A use of the key is counted only while no task of it has begun, and a claimant reads the uses counted before its
// claim.
TEST_F(SharedFlightsTest, AUseIsCountedOnlyWhileNoTaskHasBegun) {
  {
    auto use = flights_.try_use("model");
    ASSERT_TRUE(use.has_value());
    auto second = flights_.try_use("model");
    EXPECT_EQ(flights_.uses("model"), 2u);
    auto claim = flights_.try_claim("model");
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(flights_.uses("model"), 2u) << "the claimant sees the uses counted before its claim";
    EXPECT_FALSE(flights_.try_use("model").has_value()) << "no use is counted while the key is claimed";
  }
  EXPECT_EQ(flights_.uses("model"), 0u);

  Caller runner{.limit = 60s};
  start(runner);
  ASSERT_TRUE(zv::testing::wait_until([&] { return task_.lock.is_locked(); }));
  EXPECT_FALSE(flights_.try_use("model").has_value()) << "no use is counted while a task is under way";
  task_.finish.fire();
  ASSERT_TRUE(zv::testing::wait_until([&] { return runner.returned.fired(); }));
  EXPECT_TRUE(flights_.try_use("model").has_value());
}

// A caller refused its use waits for the key to settle without claiming it. However many wait on a claim that is let
// go without a task, each counts its use once it is let go, after one wait each: none takes the claim (which would
// refuse the others' uses again) or wakes before then. A claim opened to uses lets them count theirs at once.
TEST_F(SharedFlightsTest, CallersRefusedTheirUseWaitForTheKeyToSettleWithoutClaimingIt) {
  struct User {
    std::optional<SharedFlights::Use> use;
    std::atomic<int> settles = 0;
    CancellationSignal counted;
  };
  const auto use_when_settled = [this](User& user) -> asio::awaitable<void> {
    while (!(user.use = flights_.try_use("model"))) {
      ++user.settles;
      auto settled = co_await flights_.settle("model", clock_, std::nullopt);
      if (settled && settled->joined()) (void)co_await settled->wait_within(clock_, std::nullopt);
    }
    user.counted.fire();
  };
  for (const bool opened : {false, true}) {
    SCOPED_TRACE(opened ? "the claim is opened to uses" : "the claim is let go without a task");
    auto claim = flights_.try_claim("model");
    ASSERT_TRUE(claim.has_value());
    std::array<User, 4> users;
    for (auto& user : users) asio::co_spawn(ctx_, use_when_settled(user), asio::detached);
    ASSERT_TRUE(zv::testing::wait_until(
        [&] { return std::ranges::all_of(users, [](const User& user) { return user.settles == 1; }); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(flights_.entering("model"), 0u) << "a caller waiting for the key to settle claims it";
    EXPECT_EQ(flights_.uses("model"), 0u);
    std::optional<SharedFlights::OpenClaim> open;
    if (opened) {
      open.emplace(claim->open_to_uses());
    } else {
      claim.reset();
    }
    ASSERT_TRUE(zv::testing::wait_until(
        [&] { return std::ranges::all_of(users, [](const User& user) { return user.counted.fired(); }); }));
    for (const auto& user : users) EXPECT_EQ(user.settles, 1) << "a caller woke before the key settled";
    EXPECT_EQ(flights_.uses("model"), users.size());
    if (opened) {
      open.reset();
      EXPECT_FALSE(flights_.try_use("model").has_value()) << "a use was counted through a claim closed again";
    }
    asio::post(ctx_, [&] {
      for (auto& user : users) user.use.reset();
    });
    ASSERT_TRUE(zv::testing::wait_until([&] { return flights_.uses("model") == 0; }));
  }
}

// A caller that waits for the key to settle while a task of it begins joins that task, and one whose deadline comes
// first is answered none. A stop's wait for no task under way ends with the task.
TEST_F(SharedFlightsTest, ACallerWaitingForTheKeyToSettleJoinsATaskThatBeginsOrStopsAtItsDeadline) {
  auto claim = flights_.try_claim("model");
  ASSERT_TRUE(claim.has_value());
  std::optional<bool> joined;
  std::optional<bool> timed_out;
  CancellationSignal claimed_again;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        auto settled = co_await flights_.settle("model", clock_, std::nullopt);
        joined = settled && settled->joined();
        if (settled && settled->joined()) (void)co_await settled->wait_within(clock_, std::nullopt);
        co_await claimed_again.wait();
        auto later = co_await flights_.settle("model", clock_, clock_->now_monotonic() + 5s);
        timed_out = !later.has_value();
      },
      asio::detached);
  Caller runner{.limit = 60s};
  start(runner);
  ASSERT_TRUE(zv::testing::wait_until([&] { return flights_.entering("model") == 1; }));
  claim.reset();
  ASSERT_TRUE(zv::testing::wait_until([&] { return task_.lock.is_locked(); }));
  ASSERT_TRUE(zv::testing::wait_until([&] { return joined.has_value(); }));
  EXPECT_TRUE(*joined);
  EXPECT_EQ(flights_.waiters("model"), 2u);
  auto stopped = asio::co_spawn(ctx_, flights_.until_no_task("model"), asio::use_future);
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "the wait ended while the task ran";
  EXPECT_FALSE(flights_.try_claim("model").has_value()) << "the key was free while its task ran";
  task_.finish.fire();
  stopped.get();
  ASSERT_TRUE(zv::testing::wait_until([&] { return runner.returned.fired(); }));
  // The next wait finds the key claimed, until its deadline.
  auto held = flights_.try_claim("model");
  ASSERT_TRUE(held.has_value());
  claimed_again.fire();
  ASSERT_TRUE(clock_->wait_for_listeners(1, 10s));
  clock_->advance(5s);
  ASSERT_TRUE(zv::testing::wait_until([&] { return timed_out.has_value(); }));
  EXPECT_TRUE(*timed_out);
}

// A caller that must not wait for the key's claim joins the task under way at once, counting among its waiters as a
// caller that entered would: the task goes on for it when the others leave. Without a task under way (nothing
// started, or only a claim held) there is nothing to join.
TEST_F(SharedFlightsTest, TryJoinJoinsOnlyATaskUnderWayAndKeepsItGoing) {
  EXPECT_FALSE(flights_.try_join("model").has_value());
  {
    const auto claim = flights_.try_claim("model");
    ASSERT_TRUE(claim.has_value());
    EXPECT_FALSE(flights_.try_join("model").has_value()) << "a claim was joined as a task";
  }
  Caller first{.limit = 5s};
  start(first);
  ASSERT_TRUE(zv::testing::wait_until([&] { return task_.lock.is_locked(); }));
  auto joined = flights_.try_join("model");
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->joined());
  EXPECT_EQ(flights_.waiters("model"), 2u);
  ASSERT_TRUE(clock_->wait_for_listeners(1, 10s));
  clock_->advance(5s);
  ASSERT_TRUE(zv::testing::wait_until([&] { return first.returned.fired(); }));
  EXPECT_EQ(first.end, FlightEnd::left);
  EXPECT_FALSE(task_.dropped) << "the task was dropped under the joined caller";

  const auto wait = [](SharedFlights::Entry entry, std::shared_ptr<const Clock> clock) -> asio::awaitable<FlightEnd> {
    co_return co_await entry.wait_within(std::move(clock), std::nullopt);
  };
  auto waited = asio::co_spawn(ctx_, wait(std::move(*joined), clock_), asio::use_future);
  task_.finish.fire();
  EXPECT_EQ(waited.get(), FlightEnd::finished);
  EXPECT_EQ(task_.runs, 1);
  EXPECT_EQ(flights_.waiters("model"), 0u);
  EXPECT_FALSE(flights_.try_join("model").has_value());
}

// A caller that arrives at the key to act on it later joins the task under way, unless a note stands there; it reads
// every note left from its arrival on, but not one that stood already; while its arrival is pending the key cannot be
// claimed to take its files away, and it sees a claim taken under a name by that name.
TEST_F(SharedFlightsTest, AnArrivalJoinsUnlessANoteStandsReadsOnlyLaterNotesAndKeepsClaimsOut) {
  {
    auto claim = flights_.try_claim("model", "delete");
    ASSERT_TRUE(claim.has_value());
    const auto arrival = flights_.arrive("model");
    EXPECT_EQ(arrival.holder, "delete");
    EXPECT_FALSE(arrival.joined.has_value());
  }
  {
    const auto arrival = flights_.arrive("model");
    EXPECT_FALSE(arrival.after_notes);
    EXPECT_FALSE(arrival.holder.has_value());
    EXPECT_EQ(flights_.arrivals("model"), 1u);
    EXPECT_FALSE(flights_.try_claim("model", "delete").has_value()) << "a Delete was let in under a pending Load";
  }
  EXPECT_EQ(flights_.arrivals("model"), 0u);

  Caller first{.limit = 5s};
  start(first);
  ASSERT_TRUE(zv::testing::wait_until([&] { return task_.lock.is_locked(); }));
  {
    auto arrival = flights_.arrive("model");
    ASSERT_TRUE(arrival.joined.has_value());
    EXPECT_EQ(flights_.waiters("model"), 2u);
    EXPECT_FALSE(arrival.since.note().has_value());
  }
  std::optional<SharedFlights::StandingNote> first_stop = flights_.stand_note("model", {"as it started", "stopped"});
  auto after_the_stop = flights_.arrive("model");
  EXPECT_TRUE(after_the_stop.after_notes);
  EXPECT_FALSE(after_the_stop.joined.has_value()) << "a caller joined the task the stop is about to end";
  EXPECT_FALSE(after_the_stop.since.note().has_value()) << "the stop it came after reached it";
  {
    const auto second_stop = flights_.stand_note("model", {"as it started", "stopped again", "cut off"});
    EXPECT_EQ(after_the_stop.since.note(), "stopped again");
    EXPECT_EQ(after_the_stop.since.note_to_cut_reply(), "cut off");
  }
  task_.finish.fire();
  ASSERT_TRUE(zv::testing::wait_until([&] { return first.returned.fired(); }));
  first_stop.reset();
}

// A claimant that hands its task over only watches it: the task goes on past the watcher's limit and past its
// cancellation (a client that hangs up) for the waiter it was handed to, which sees it finish, or drops it at its own
// limit and holds the key's claim as it clears. A claimant that was left a note hands nothing over and runs nothing.
TEST_F(SharedFlightsTest, AHandedOverTaskOutlivesItsWatcherAndEndsWithinItsWaitersLimit) {
  for (const bool cancel_the_watcher : {false, true}) {
    SCOPED_TRACE(cancel_the_watcher ? "the watcher cancelled, the waiter's limit passes"
                                    : "the watcher's limit passes, the task finishes");
    task_.finish = CancellationSignal();
    task_.runs = 0;
    task_.dropped = false;
    asio::cancellation_signal cancel;
    std::optional<bool> watched;
    bool aborted = false;
    CancellationSignal returned;
    std::promise<FlightEnd> waited;
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          auto entry = co_await flights_.enter("model");
          auto waiter = entry.hand_over(ctx_.get_executor(), task_.run());
          if (!waiter) co_return;
          auto see_through = [](SharedFlights::Entry place, std::shared_ptr<const Clock> clock,
                                std::promise<FlightEnd>& end) -> asio::awaitable<void> {
            end.set_value(co_await place.wait_within(std::move(clock), 20s));
          };
          asio::co_spawn(ctx_, see_through(std::move(*waiter), clock_, waited), asio::detached);
          try {
            watched = co_await entry.watch_within(clock_, 5s);
          } catch (const boost::system::system_error&) {
            aborted = true;
          }
          returned.fire();
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    ASSERT_TRUE(zv::testing::wait_until([&] { return task_.lock.is_locked(); }));
    ASSERT_TRUE(clock_->wait_for_listeners(2, 10s));
    EXPECT_EQ(flights_.waiters("model"), 1u) << "the watcher counts as a waiter";
    if (cancel_the_watcher) {
      asio::post(ctx_, [&] { cancel.emit(asio::cancellation_type::terminal); });
    } else {
      clock_->advance(5s);
    }
    ASSERT_TRUE(zv::testing::wait_until([&] { return returned.fired(); }));
    EXPECT_EQ(aborted, cancel_the_watcher);
    EXPECT_EQ(watched, cancel_the_watcher ? std::nullopt : std::optional<bool>(false));
    EXPECT_FALSE(task_.dropped) << "the task ended with its watcher";
    EXPECT_TRUE(task_.lock.is_locked());
    auto end = waited.get_future();
    if (cancel_the_watcher) {
      clock_->advance(20s);
      EXPECT_EQ(end.get(), FlightEnd::dropped);
      EXPECT_TRUE(task_.dropped);
    } else {
      task_.finish.fire();
      EXPECT_EQ(end.get(), FlightEnd::finished);
    }
    EXPECT_FALSE(task_.lock.is_locked());
    EXPECT_EQ(task_.runs, 1);
    EXPECT_EQ(flights_.waiters("model"), 0u);
  }

  const auto note = flights_.stand_note("model", {"stopped while it loaded", "stopped"});
  std::optional<bool> handed;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        auto entry = co_await flights_.enter("model");
        handed = entry.hand_over(ctx_.get_executor(), task_.run()).has_value();
        EXPECT_EQ(entry.note(), "stopped");
        EXPECT_TRUE(co_await entry.watch_within(clock_, 5s));
      },
      asio::detached);
  ASSERT_TRUE(zv::testing::wait_until([&] { return handed.has_value(); }));
  EXPECT_FALSE(*handed);
  EXPECT_TRUE(zv::testing::wait_until([&] { return !flights_.busy("model"); }));
  EXPECT_EQ(task_.runs, 1);
}

}  // namespace
}  // namespace zv::async
