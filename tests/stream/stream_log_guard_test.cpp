// The log guard's summary texts and the samples it hands to the throughput sink.
#include "stream/stream_log_guard.hpp"

#include <gtest/gtest.h>

namespace zv::stream {
namespace {

using namespace std::chrono_literals;

// Fields left out of a row stay empty, which lets the table tell a figure that was not reported
// from a reported zero. Rows use designated initialisers, so they must name the fields in the
// order declared here, and moving a field breaks rows that use it.
struct Fill {
  std::optional<std::uint64_t> in, out, cached;
  std::optional<double> prompt_ms, predicted_ms;
  std::optional<std::uint64_t> prompt_n, predicted_n, draft_n, draft_ok;
  std::uint64_t window = 0;
  bool tools = false, called = false, aborted = false;
  std::optional<std::string> error, finish;
  std::map<std::uint64_t, std::string> args;
};

struct SummaryCase {
  std::string name;
  Fill fill;
  std::string status;
  std::string text;
};

TEST(StreamLogGuardSummary, Grammar) {
  // The context percentage counts input tokens only: 800 of 8000 is 10%, where adding the 120
  // output tokens would give 11.5%. It is not cut to a whole number: 1200 of 32768 is 3.66% and
  // prints as 4%. A window of 0 prints as unknown ctx. One known timing prints the whole group
  // with question marks for the rest, and a draft count of 0 drops the draft part. The longer
  // length text needs complete JSON in the arguments of each call: the unfinished second call in
  // length_mid_arguments brings back the short one. An abort outranks an error set beside it.
  const SummaryCase cases[] = {
      {"ok_with_cache",
       {.in = 1200, .out = 350, .cached = 1024, .window = 32768},
       "ok",
       "1200 in / 350 out tokens (cached_tokens=1024) (4% of 32768 ctx)"},
      {"no_usage", {}, "ok", "0 in / 0 out tokens (unknown ctx)"},
      {"timings_and_draft",
       {.in = 800,
        .out = 120,
        .prompt_ms = 1234.56,
        .predicted_ms = 4000,
        .prompt_n = 288,
        .predicted_n = 120,
        .draft_n = 50,
        .draft_ok = 35,
        .window = 8000},
       "ok",
       "800 in / 120 out tokens · prompt_ms=1234.6 predicted_ms=4000.0 prompt_n=288 predicted_n=120 · draft=35/50 "
       "(70%) (10% of 8000 ctx)"},
      {"one_timing",
       {.prompt_n = 10},
       "ok",
       "0 in / 0 out tokens · prompt_ms=? predicted_ms=? prompt_n=10 predicted_n=? (unknown ctx)"},
      {"nothing_drafted", {.draft_n = 0, .draft_ok = 0}, "ok", "0 in / 0 out tokens (unknown ctx)"},
      {"tools_offered", {.tools = true}, "ok", "0 in / 0 out tokens · tools:offered-none-called (unknown ctx)"},
      {"tools_called", {.tools = true, .called = true}, "ok", "0 in / 0 out tokens · tools:called (unknown ctx)"},
      {"length",
       {.in = 10, .out = 5, .window = 100, .finish = "length"},
       "warn",
       "response cut at the output-token limit — 10 in / 5 out tokens (10% of 100 ctx)"},
      {"length_after_complete_call",
       {.tools = true, .called = true, .finish = "length", .args = {{0, "{\"a\":1}"}}},
       "warn",
       "response cut at the output-token limit AFTER a complete tool call (case B — the client's loop survives; "
       "unfinished assistant text was lost, not the work) — 0 in / 0 out tokens · tools:called (unknown ctx)"},
      {"length_mid_arguments",
       {.tools = true, .called = true, .finish = "length", .args = {{0, "{\"a\":1}"}, {1, "{\"b\""}}},
       "warn",
       "response cut at the output-token limit — 0 in / 0 out tokens · tools:called (unknown ctx)"},
      {"error", {.in = 3, .error = "boom"}, "error", "boom (partial stream returned)"},
      {"aborted",
       {.in = 50, .out = 2, .window = 1000, .aborted = true, .error = "boom"},
       "aborted",
       "stream aborted via kill switch — response truncated (50 in / 2 out tokens so far, 5% of 1000 ctx)"},
  };
  // One clock can serve every row because nothing advances it, and no expected text depends on
  // elapsed time.
  auto clock = std::make_shared<ManualClock>();
  for (const auto& c : cases) {
    // The finish callback and the sink are both null, so a guard going out of scope at the end of
    // a row has nowhere to report to.
    StreamLogGuard g(clock, c.fill.window, clock->now_monotonic(), nullptr, c.fill.tools, 0, nullptr, nullptr);
    // The row is written straight into the guard's public fields, so the text is judged from that
    // state alone, with no chunk parsed on the way.
    g.reported_prompt_tokens = c.fill.in;
    g.reported_completion_tokens = c.fill.out;
    g.reported_cached_tokens = c.fill.cached;
    g.timings.prompt_ms = c.fill.prompt_ms;
    g.timings.predicted_ms = c.fill.predicted_ms;
    g.timings.prompt_n = c.fill.prompt_n;
    g.timings.predicted_n = c.fill.predicted_n;
    g.timings.draft_n = c.fill.draft_n;
    g.timings.draft_n_accepted = c.fill.draft_ok;
    g.tool_call_seen = c.fill.called;
    g.aborted = c.fill.aborted;
    g.failure_text = c.fill.error;
    g.engine_finish_reason = c.fill.finish;
    g.per_index_arguments = c.fill.args;
    EXPECT_EQ(g.status_word(), c.status) << c.name;
    EXPECT_EQ(g.summary_text(), c.text) << c.name;
  }
}

// Keeps each sample in the order of arrival. Tests compare whole vectors or check sizes first, so
// an extra sample fails them just as a missing one does.
class RecordingSink final : public ThroughputSink {
 public:
  void record_decode_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) override {
    decode.emplace_back(tokens, elapsed);
  }
  void record_prompt_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) override {
    prompt.emplace_back(tokens, elapsed);
  }
  // The optional pair holds the engine's own prefill figures, tokens first and then milliseconds,
  // while elapsed covers the request as a whole.
  void record_completion(std::chrono::milliseconds elapsed,
                         std::optional<std::pair<std::uint64_t, std::uint64_t>> prefill) override {
    completions.emplace_back(elapsed, prefill);
  }
  void record_cache_hit(std::uint64_t cached, std::uint64_t uncached) override { cache.emplace_back(cached, uncached); }
  std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> decode, prompt;
  std::vector<std::pair<std::chrono::milliseconds, std::optional<std::pair<std::uint64_t, std::uint64_t>>>> completions;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cache;
};

// Tokens gather until enough time has passed since the last decode sample. The 4 noted right after
// the first sample wait and leave with the next 1 as 5 tokens over 600 ms. The following 4 come
// only 100 ms later and wait again, until the note of zero tokens 500 ms after that sends them as
// 4 over 600 ms.
TEST(StreamLogGuardSamples, PendingTokensFlushOnAZeroNoteAfterHalfASecond) {
  auto clock = std::make_shared<ManualClock>();
  auto sink = std::make_shared<RecordingSink>();
  // The 100 is the prompt token estimate, which becomes the token count of the time-to-first-token
  // sample.
  StreamLogGuard g(clock, 0, clock->now_monotonic(), nullptr, false, 100, sink, nullptr);
  clock->advance(600ms);
  g.note_output_tokens(1);  // first output: the time-to-first-token sample, then a decode sample from the start
  ASSERT_EQ(sink->prompt.size(), 1u);
  EXPECT_EQ(sink->prompt[0], (std::pair<std::uint64_t, std::chrono::milliseconds>{100, 600ms}));
  g.note_output_tokens(4);
  clock->advance(600ms);
  g.note_output_tokens(1);
  clock->advance(100ms);
  g.note_output_tokens(4);
  clock->advance(500ms);
  // Adds no tokens but still checks the time, which is how pending tokens get out when no further
  // output arrives.
  g.note_output_tokens(0);
  EXPECT_EQ(sink->decode,
            (std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>>{{1, 600ms}, {5, 600ms}, {4, 600ms}}));
}

// A second finish must change nothing: one callback, one completion and one cache sample in total.
TEST(StreamLogGuardSamples, FinishRecordsTheRequestTheEnginePrefillAndTheCacheOnce) {
  auto clock = std::make_shared<ManualClock>();
  auto sink = std::make_shared<RecordingSink>();
  // Declared before the guard because the callback holds it by reference, and the guard may still
  // call back while it is being destroyed.
  int lines = 0;
  StreamLogGuard g(
      clock, 0, clock->now_monotonic(),
      [&](std::string, std::string, std::uint64_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>) {
        ++lines;
      },
      false, 0, sink, nullptr);
  g.timings.prompt_n = 288;
  g.timings.prompt_ms = 1234.5;
  g.reported_prompt_tokens = 100;
  // Deliberately more cached tokens than the 100 prompt tokens reported, to reach the case where
  // the uncached rest would fall below zero.
  g.reported_cached_tokens = 160;
  clock->advance(2s);
  g.finish();
  g.finish();
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(sink->prompt.empty()) << "no time-to-first-token sample without a prompt estimate";
  ASSERT_EQ(sink->completions.size(), 1u);
  EXPECT_EQ(sink->completions[0].first, 2000ms);
  // The engine's 1234.5 ms is rounded to 1235 whole milliseconds, and its token count comes from
  // prompt_n, not from the 100 reported prompt tokens.
  EXPECT_EQ(sink->completions[0].second, (std::pair<std::uint64_t, std::uint64_t>{288, 1235}));
  // The uncached share is held at 0. A plain unsigned 100 - 160 would wrap round to a huge number.
  EXPECT_EQ(sink->cache, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{160, 0}}));
}

// No row calls finish, so the report has to come from the guard's destructor, and the completed
// flag alone decides between error and ok.
TEST(StreamLogGuardDrop, EndedEarlyOnlyWhenTheEngineStreamDidNotComplete) {
  struct Case {
    bool completed;
    std::string status;
  } cases[] = {{false, "error"}, {true, "ok"}};
  auto clock = std::make_shared<ManualClock>();
  for (const auto& c : cases) {
    // These live outside the inner block because the callback fills them when the guard is
    // destroyed at the block's closing brace. They can only be checked after it.
    std::string status, summary;
    {
      StreamLogGuard g(
          clock, 0, clock->now_monotonic(),
          [&](std::string s, std::string t, std::uint64_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>) {
            status = std::move(s);
            summary = std::move(t);
          },
          false, 0, nullptr, nullptr);
      g.completed = c.completed;
    }
    EXPECT_EQ(status, c.status);
    // The text carries the same closing words about a partial stream as the error row of the
    // summary table.
    if (!c.completed) {
      EXPECT_EQ(summary,
                "stream ended early (client disconnected or connection dropped before completion) (partial stream "
                "returned)");
    }
  }
}

}  // namespace
}  // namespace zv::stream
