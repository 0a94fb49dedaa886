/*
 * Checks the timeout around an engine call that is renewed while the engine reports prefill
 * progress, along with the parts it builds on. The timeout yields the engine's answer at index 0
 * or a failure text at index 1. A witness supplies the newest progress report, and a tracker
 * compares it with the one before to decide whether the work has advanced. Most tests run on one
 * thread with a manual clock or with no clock at all; one uses real time and four threads to test
 * cancellation.
 */
#include "admission/progress_timeout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "admission/support.hpp"
#include "async/cancellation.hpp"

namespace zv::admission {
namespace {

using namespace std::chrono_literals;
using testing::progress;
using testing::ScriptedWitness;
using testing::settle;
using testing::spawn;

// An engine call that answers 42 once `respond` fires.
boost::asio::awaitable<int> engine_call(async::CancellationSignal respond) {
  co_await respond.wait();
  co_return 42;
}

TEST(CompactDuration, WholeDecimalAndSubSecondForms) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // The unit is the largest that gives at least one whole: 1250us becomes 1.25ms, with trailing
  // zeros dropped. Seconds are the largest unit, so 600s does not turn into minutes, and zero is
  // written in nanoseconds.
  for (const Case& c : std::vector<Case>{{30s, "30s"},
                                         {1500ms, "1.5s"},
                                         {600s, "600s"},
                                         {250ms, "250ms"},
                                         {1250us, "1.25ms"},
                                         {3us, "3\u00b5s"},
                                         {12ns, "12ns"},
                                         {0ns, "0ns"}}) {
    EXPECT_EQ(compact_duration(c.d), c.text);
  }
}

// Each case: what the engine reports at each window end, the ceiling, and how the wait ends.
TEST(ProgressAwareTimeout, StallWindowsRenewWhilePrefillAdvances) {
  struct Case {
    const char* name;
    bool with_witness;
    std::vector<std::optional<stream::PrefillProgressSample>> reports;
    // None means no ceiling at all, which differs from 0s, a ceiling that is already reached when
    // the wait begins.
    std::optional<std::chrono::seconds> ceiling;
    std::chrono::seconds respond_at;  // 0: never
    std::chrono::seconds ends_at;
    std::string failure;  // empty: the engine's answer
  };
  // With a ceiling of 75s the windows ending at 30s and 60s are renewed, and the third is cut at
  // 75s instead of running to 90s. Without one, the reports 1 and 2 renew the first two windows,
  // and the repeated 2 ends the wait at 90s. The text then adds "with no further prefill
  // progress", which the silent case lacks because nothing had ever advanced.
  const std::vector<Case> cases = {
      {"answer in the first window", false, {}, std::nullopt, 10s, 10s, ""},
      {"answer at the instant the window ends", false, {}, std::nullopt, 30s, 30s, ""},
      {"silent, no witness", false, {}, 90s, 0s, 30s, "send timed out after 30s"},
      {"progress until the ceiling",
       true,
       {progress(1), progress(2), progress(3), progress(4)},
       75s,
       0s,
       75s,
       "send hit its 75s absolute ceiling"},
      {"progress without a ceiling, then it stops",
       true,
       {progress(1), progress(2), progress(2)},
       std::nullopt,
       0s,
       90s,
       "send timed out after 30s with no further prefill progress"},
      {"ceiling already reached", false, {}, 0s, 0s, 0s, "send hit its 0ns absolute ceiling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    boost::asio::io_context io;
    auto witness = std::make_shared<ScriptedWitness>();
    // Set before the wait starts, so that the first report of 1 counts as an advance over 0.
    witness->set(progress(0));
    async::CancellationSignal respond;
    std::optional<std::chrono::nanoseconds> ceiling;
    if (c.ceiling) ceiling = *c.ceiling;
    auto out = spawn(io, progress_aware_timeout<int>(clock, engine_call(respond), 30s, ceiling,
                                                     c.with_witness ? witness : nullptr, "send"));
    settle(io);
    std::chrono::seconds now{0};
    std::size_t report = 0;
    while (!out->done && now < 300s) {
      // Windows end at multiples of 30s. The report is placed one second earlier, at 29s, 59s and
      // so on, so that it is there when the window's end looks for it.
      if (now % 30s == 29s) {
        witness->set(report < c.reports.size() ? c.reports[report] : std::optional<stream::PrefillProgressSample>{});
        ++report;
      }
      // Fires before the clock moves, so that the answer and the new time are both pending at the
      // next settle. For 30s it fires at 29s, and the answer must win over the window that ends at
      // the same instant.
      if (c.respond_at.count() > 0 && now + 1s == c.respond_at) respond.fire();
      clock->advance(1s);
      now += 1s;
      settle(io);
    }
    ASSERT_TRUE(out->done);
    EXPECT_EQ(now, c.ends_at);
    if (c.failure.empty()) {
      // The failure text is read only when the check fails, so std::get cannot throw on an outcome
      // that holds the answer.
      ASSERT_EQ(out->value->index(), 0u) << std::get<1>(*out->value);
      EXPECT_EQ(std::get<0>(*out->value), 42);
    } else {
      ASSERT_EQ(out->value->index(), 1u);
      EXPECT_EQ(std::get<1>(*out->value), c.failure);
    }
    respond.fire();
    settle(io);
    // A timer still subscribed to the clock after the wait ended would show up here.
    EXPECT_EQ(clock->listener_count(), 0u);
  }
}

// An engine call that never answers and is never idle: it keeps yielding to the executor, on whichever of its
// threads picks it up next, until it is cancelled.
boost::asio::awaitable<int> busy_call(std::atomic<int>& ended) {
  // Counts in its destructor, because the loop below never returns. The frame goes away when
  // cancellation is thrown out of a co_await, and that unwinding is what raises the count.
  struct Ended {
    std::atomic<int>& count;
    ~Ended() { ++count; }
  } end{ended};
  for (;;) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// On an executor run by several threads the waiting coroutine and the call run on any of them: the cancellation
// at the window's end must reach the call where it runs, never beside it (ThreadSanitizer's run tells), and
// every call cut ends.
TEST(ProgressAwareTimeout, CallsCutAtTheirWindowOnAnExecutorOfManyThreadsAreCancelledWhereTheyRun) {
  constexpr int kCalls = 16;
  boost::asio::io_context io(4);
  std::atomic<int> cut{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < kCalls; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto out = co_await progress_aware_timeout<int>(system_clock(), busy_call(ended), 20ms, std::nullopt, nullptr,
                                                          "send");
          // Compares the whole text, so that a call ended for another reason is not taken for one
          // cut at its window.
          if (out.index() == 1 && std::get<1>(out) == "send timed out after 20ms") ++cut;
        },
        boost::asio::detached);
  }
  // The calls are spawned before the threads start; with no work queued, run() would return at
  // once.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  // run() returns only when no work is left, so a call that missed its cancellation would keep
  // yielding and the join would never finish.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(cut.load(), kCalls);
  EXPECT_EQ(ended.load(), kCalls);
}

TEST(PrefillAdvanceTracker, TwoInterleavedUnfinishedPrefillsStopExtensions) {
  auto witness = std::make_shared<ScriptedWitness>();
  witness->set(progress(5, false, 1));
  // The tracker takes the report present at its construction as its baseline, here 5 tokens of
  // request 1.
  stream::PrefillAdvanceTracker tracker(witness);
  witness->set(progress(3, false, 2));  // another request before the first completed
  // 3 is below the earlier 5 but belongs to another request, so the first switch passes as an
  // advance.
  EXPECT_TRUE(tracker.advanced());
  witness->set(progress(4, false, 1));  // and back: the second switch
  EXPECT_FALSE(tracker.advanced());
  // 9 is more than any earlier count, yet it is refused: once two unfinished prefills have
  // interleaved, this tracker grants nothing further. Its memory of the earlier advance stays.
  witness->set(progress(9, false, 1));
  EXPECT_FALSE(tracker.advanced());
  EXPECT_TRUE(tracker.advanced_at_least_once());

  // A new prefill that starts after the previous one completed counts as progress.
  witness->set(progress(100, true, 1));
  stream::PrefillAdvanceTracker fresh(witness);
  witness->set(progress(100, false, 2));
  EXPECT_TRUE(fresh.advanced());
  // Without request ids, differing prompt sizes tell requests apart.
  stream::PrefillProgressSample a{.total_tokens = 10, .processed_tokens = 4};
  stream::PrefillProgressSample b{.total_tokens = 20, .processed_tokens = 4};
  witness->set(a);
  stream::PrefillAdvanceTracker by_size(witness);
  witness->set(b);
  EXPECT_TRUE(by_size.advanced()) << "same count, other request";
  witness->set(a);
  EXPECT_FALSE(by_size.advanced()) << "second switch between unfinished prefills";
}

TEST(StderrProgressWitness, NewestParsableLineWins) {
  std::vector<std::string> lines;
  stream::StderrProgressWitness witness(
      [&](const auto& visit) {
        for (auto it = lines.rbegin(); it != lines.rend() && !visit(*it); ++it) {
        }
      },
      [](std::string_view line) -> std::optional<stream::PrefillProgressSample> {
        if (!line.starts_with("progress ")) return std::nullopt;
        return progress(std::stoull(std::string(line.substr(9))));
      });
  EXPECT_FALSE(witness.latest());
  lines = {"progress 1", "progress 2", "other"};
  ASSERT_TRUE(witness.latest());
  // "other" is newer but cannot be parsed, so the search steps back to "progress 2" and stops
  // there.
  EXPECT_EQ(witness.latest()->processed_tokens, 2u);
}

TEST(StderrProgressWitness, ALookSearchesTheTailAgainOnlyOnceItTookNewLines) {
  std::vector<std::string> lines = {"progress 1"};
  // Stands for the number of lines ever taken in. The witness compares it with its last look to
  // tell whether a new search is needed.
  std::uint64_t taken = 1;
  int searches = 0;
  stream::StderrProgressWitness witness(
      [&](const auto& visit) {
        ++searches;
        for (auto it = lines.rbegin(); it != lines.rend() && !visit(*it); ++it) {
        }
      },
      [](std::string_view line) -> std::optional<stream::PrefillProgressSample> {
        if (!line.starts_with("progress ")) return std::nullopt;
        return progress(std::stoull(std::string(line.substr(9))));
      },
      [&] { return taken; });
  EXPECT_EQ(witness.latest()->processed_tokens, 1u);
  EXPECT_EQ(witness.latest()->processed_tokens, 1u);
  EXPECT_EQ(searches, 1);
  lines.push_back("progress 7");
  // The counter must move along with the line: while it stays at 1, the witness answers from its
  // stored report.
  taken = 2;
  EXPECT_EQ(witness.latest()->processed_tokens, 7u);
  EXPECT_EQ(searches, 2);
}

// A tail of three lines that drops its oldest; only lines taken since the last look are parsed, and a report
// that left the tail is no answer any more.
TEST(StderrProgressWitness, LaterLooksParseOnlyNewLinesAndForgetAReportTheTailDropped) {
  std::deque<std::string> lines;
  std::uint64_t taken = 0;
  int parsed = 0;
  // The counter keeps growing while the tail stays at three lines. After five pushes it is 5, so a
  // reader can work out which lines have been dropped.
  const auto push = [&](std::string line) {
    lines.push_back(std::move(line));
    if (lines.size() > 3) lines.pop_front();
    ++taken;
  };
  stream::StderrProgressWitness witness(
      [&](const auto& visit) {
        for (auto it = lines.rbegin(); it != lines.rend() && !visit(*it); ++it) {
        }
      },
      [&](std::string_view line) -> std::optional<stream::PrefillProgressSample> {
        ++parsed;
        if (!line.starts_with("progress ")) return std::nullopt;
        return progress(std::stoull(std::string(line.substr(9))));
      },
      [&] { return taken; });
  push("other");
  push("progress 3");
  EXPECT_EQ(witness.latest()->processed_tokens, 3u);
  // The search starts at the newest line, which parses, so the older "other" is never looked at.
  EXPECT_EQ(parsed, 1);
  push("other");
  EXPECT_EQ(witness.latest()->processed_tokens, 3u);
  EXPECT_EQ(parsed, 2) << "only the new line";
  push("progress 5");
  push("other");
  EXPECT_EQ(witness.latest()->processed_tokens, 5u);
  // Two lines are new since the last look, "other" and "progress 5", so the count goes from 2 to
  // 4.
  EXPECT_EQ(parsed, 4);
  push("other");
  push("other");
  // "progress 5" was the fourth line pushed. After seven, the tail holds the fifth to the seventh,
  // so the stored report must be dropped as well.
  EXPECT_FALSE(witness.latest()) << "the report left the tail";
  push("progress 8");
  EXPECT_EQ(witness.latest()->processed_tokens, 8u);
}

}  // namespace
}  // namespace zv::admission
