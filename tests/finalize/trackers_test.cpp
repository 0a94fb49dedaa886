// The dashboard's usage trackers: throughput window, context-usage readings and rows, the latest vision event.
#include <gtest/gtest.h>

#include "engine/vision_events.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "finalize/throughput_tracker.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "stream/stream_registry.hpp"
#include "support/catalog_picks.hpp"

namespace zv::finalize {
namespace {

using namespace std::chrono_literals;

// The clock is declared before the tracker because the tracker is built from it. Time stands still
// unless a test advances it, which lets the tests place samples at exact distances from now().
struct ThroughputFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ThroughputTracker tracker{clock};
  std::uint64_t now() const { return clock->now_unix_ms(); }
  ThroughputSnapshot snap() { return tracker.snapshot(0, false, false, 0, std::nullopt); }
  json::Value snap_json() { return json::parse(throughput_json(snap())).value(); }
};

// The figures passed to snapshot() come back even when nothing was recorded. Totals and averages
// are then 0.0, while live rates, peaks and the cache percentage are null, so a reader can tell
// "no data" from a measured zero. The comparison is on text, so key order and the ".0" are fixed
// too.
TEST_F(ThroughputFixture, EmptySnapshotIsZerosAndNulls) {
  EXPECT_EQ(throughput_json(tracker.snapshot(2, true, false, 1, std::pair<std::uint32_t, std::uint32_t>{5, 9})),
            R"({"prefill_progress":[5,9],"tpm":0.0,"tps":0.0,"prefill_tpm":0.0,"prefill_tps":0.0,"decode_tpm":0.0,)"
            R"("decode_tps":0.0,"tps_live":null,"decode_tps_live":null,"prefill_tps_live":null,)"
            R"("decode_tps_peak":null,"prefill_tps_peak":null,"rpm":0,"has_ever_recorded":false,)"
            R"("last_activity_ms":null,"active_streams":2,"active_model_count":1,)"
            R"("any_active_stream_is_cold_start":true,"any_active_stream_is_prefilling":false,"cache_hit_pct":null})");
}

TEST_F(ThroughputFixture, StatusCarriesTheRegistrysFigures) {
  stream::StreamRegistry streams;
  auto a = streams.register_stream("coder");
  auto b = streams.register_stream("writer");
  // Tokens done and total are packed into one stored value, so a reader gets both numbers of the
  // pair from a single load.
  b.registration.prefill_progress()->store(stream::pack_prefill_progress(40, 400));
  const auto s = throughput_status(tracker, streams, true);
  EXPECT_EQ(s.active_streams, 2u);
  EXPECT_EQ(s.active_model_count, 2u);
  EXPECT_TRUE(s.any_active_stream_is_prefilling);
  EXPECT_TRUE(s.any_active_stream_is_cold_start);
  EXPECT_EQ(s.prefill_progress, (std::pair<std::uint32_t, std::uint32_t>{40, 400}));
}

TEST_F(ThroughputFixture, IntervalSamplesAreProRatedAndActiveTimeMerged) {
  // 600 tokens from now-70s to now-50s: 10 s of it in the window.
  tracker.push_sample(600, 20'000, SampleKind::Decode, false, now() - 50'000);
  // Half of the 20 s interval lies in the window, so 300 of the 600 tokens count. Spread over the
  // full minute that is 5 per second; the live rate divides by the 10 s of actual work and gives
  // 30.
  auto s = snap();
  EXPECT_DOUBLE_EQ(s.decode_tpm, 300);
  EXPECT_DOUBLE_EQ(s.decode_tps, 5);
  EXPECT_DOUBLE_EQ(*s.decode_tps_live, 30);

  ThroughputTracker overlap(clock);
  overlap.push_sample(100, 10'000, SampleKind::Decode, false, now() - 50'000);  // [-60s, -50s]
  overlap.push_sample(70, 7'000, SampleKind::Decode, false, now() - 48'000);    // [-55s, -48s]
  std::deque<ThroughputSample> samples{{now() - 60'000, now() - 50'000, 1, SampleKind::Decode, false},
                                       {now() - 55'000, now() - 48'000, 1, SampleKind::Decode, false}};
  // The two intervals share the 5 s from -55 s to -50 s. Merged they run from -60 s to -48 s, 12
  // s; adding their lengths would count the shared part twice and understate the live rate.
  EXPECT_EQ(active_ms_for_kind(samples, SampleKind::Decode, now() - 60'000, now()), 12'000u) << "not 17 s";
  EXPECT_DOUBLE_EQ(*overlap.snapshot(0, false, false, 0, std::nullopt).decode_tps_live, 170.0 / 12.0);
}

// Very short or tiny samples would give absurd peaks: 100 tokens in 249 ms would be about 400 per
// second. Both limits are inclusive, so 4 tokens in 250 ms count and give 16.
TEST_F(ThroughputFixture, PeaksNeedFourTokensOverAQuarterSecond) {
  struct Case {
    std::uint64_t tokens, ms;
    std::optional<double> peak;
  } cases[] = {{3, 10'000, std::nullopt}, {100, 249, std::nullopt}, {4, 250, 16.0}};
  for (const auto& c : cases) {
    // A fresh tracker for each case, so that one case's peak cannot carry over into the next.
    ThroughputTracker t(clock);
    t.push_sample(c.tokens, c.ms, SampleKind::Decode, false, now());
    EXPECT_EQ(t.snapshot(0, false, false, 0, std::nullopt).decode_tps_peak, c.peak) << c.tokens << "/" << c.ms;
  }
  // The pair is prefill tokens and milliseconds: 2000 tokens in 500 ms is 4000 per second.
  tracker.record_completion_at(1000, std::pair<std::uint64_t, std::uint64_t>{2000, 500}, now());
  auto s = snap();
  EXPECT_EQ(s.prefill_tps_peak, 4000.0) << "the engine-measured prefill of a completion sets the prefill peak";
  EXPECT_EQ(s.rpm, 1u);
}

TEST_F(ThroughputFixture, WindowEdgeKeepsExactlySixtySeconds) {
  // Without a duration a sample is a single point in time, so it is either counted whole or not at
  // all.
  tracker.push_sample(7, std::nullopt, SampleKind::Decode, false, now() - 60'000);
  tracker.push_sample(5, std::nullopt, SampleKind::Decode, false, now() - 60'001);
  EXPECT_DOUBLE_EQ(snap().decode_tpm, 7) << "a sample ending 60,000 ms ago stays, 60,001 ms ago goes";
}

// A completion without token counts still marks activity, with its time, but adds no tokens and no
// working time, so the live rate stays null.
TEST_F(ThroughputFixture, ARequestAloneCountsInRpmOnly) {
  tracker.record_completion_at(std::nullopt, std::nullopt, now());
  auto v = snap_json();
  EXPECT_EQ(v["rpm"], 1);
  EXPECT_EQ(v["tpm"], 0.0);
  EXPECT_TRUE(v["tps_live"].is_null());
  EXPECT_EQ(v["has_ever_recorded"], true);
  EXPECT_EQ(v["last_activity_ms"], now());
}

TEST_F(ThroughputFixture, CacheHitPercentageOverTheWindow) {
  tracker.record_cache_hit(0, 500);
  EXPECT_EQ(snap().cache_hit_pct, 0.0) << "zero, not null";
  ThroughputTracker t(clock);
  // The arguments are cached and uncached tokens. Over both requests 300 of 800 prompt tokens were
  // cached, which is 37.5%.
  t.record_cache_hit(300, 100);
  t.record_cache_hit(0, 400);
  EXPECT_EQ(t.snapshot(0, false, false, 0, std::nullopt).cache_hit_pct, 37.5);
  // One millisecond past the window both samples drop out, and the percentage returns to null
  // instead of zero.
  clock->advance(60'001ms);
  EXPECT_EQ(t.snapshot(0, false, false, 0, std::nullopt).cache_hit_pct, std::nullopt);
  EXPECT_FALSE(t.snapshot(0, false, false, 0, std::nullopt).has_ever_recorded) << "cache samples are no activity";
}

// ------------------------------------------------------------------------------------------------ context usage

struct ContextUsageFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Shares the fixture's clock, so the times it stores can be compared exactly.
  ContextUsageTracker tracker{clock};
  stream::StreamRegistry registry;
  // Records a finished request; in_flight() below records one still running, with an estimated
  // count of 50 tokens and stream id 7. Both use the same backend, and the same model by default,
  // so the client label alone decides whether two calls hit the same reading.
  void measured(const std::string& client, const std::string& fp, std::uint64_t tokens = 100,
                const std::string& model = "m") {
    tracker.record_context_usage(tokens, 1000, "llama_cpp", model, client, {}, "alias", fp);
  }
  void in_flight(const std::string& client, const std::string& fp) {
    tracker.record_context_usage_in_flight(50, 1000, "llama_cpp", "m", client, {}, "alias", 7, fp);
  }
};

TEST_F(ContextUsageFixture, KeepsTwentyFourNewestOnePerKey) {
  // One reading more than the tracker keeps: c0 is pushed out, and c24 to c1 remain, newest first.
  for (int i = 0; i < 25; ++i) measured("c" + std::to_string(i), "f");
  auto all = tracker.recent();
  ASSERT_EQ(all.size(), 24u);
  EXPECT_EQ(all.front().client_label, "c24");
  EXPECT_EQ(all.back().client_label, "c1") << "the oldest was dropped";
  measured("c5", "f");
  all = tracker.recent();
  EXPECT_EQ(all.size(), 24u);
  EXPECT_EQ(all.front().client_label, "c5") << "an existing key moves to the newest place";
}

TEST_F(ContextUsageFixture, RequestsInConversationCountFinishedRequestsOfOneFingerprint) {
  std::vector<std::uint64_t> counts;
  // Each step hits the same reading, so the front entry is the one just written.
  auto step = [&](bool flight, const std::string& fp) {
    flight ? in_flight("c", fp) : measured("c", fp);
    counts.push_back(tracker.recent().front().requests_in_conversation);
  };
  step(false, "a");
  step(false, "a");
  step(true, "a");
  step(false, "a");
  step(false, "b");
  // The in-flight step repeats the 2, because a request counts only once it has finished. A new
  // fingerprint means another conversation, so the count starts again at 1.
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2, 2, 3, 1}));
}

TEST_F(ContextUsageFixture, InFlightMarkerAndProgressUpdate) {
  in_flight("c", "a");
  auto e = tracker.recent().front();
  EXPECT_EQ(e.count_basis, "estimated");
  EXPECT_EQ(e.stream_id, 7u);
  EXPECT_EQ(e.in_flight_since_ms, clock->now_unix_ms());
  // The window of 1000 is kept from the first recording, so 250 tokens become 25%. The update time
  // is the one passed in, not the clock's.
  tracker.update_in_flight_progress("llama_cpp", "m", "c", 250, "progress", 42);
  e = tracker.recent().front();
  EXPECT_EQ(e.input_tokens, 250u);
  EXPECT_DOUBLE_EQ(e.pct_of_ceiling, 25.0);
  EXPECT_EQ(e.count_basis, "progress");
  EXPECT_EQ(e.updated_at_ms, 42u);
  tracker.clear_in_flight("llama_cpp", "m", "c");
  // A progress report may arrive after the request has ended; it must not overwrite the final
  // reading.
  tracker.update_in_flight_progress("llama_cpp", "m", "c", 900, "progress", 43);
  e = tracker.recent().front();
  EXPECT_EQ(e.input_tokens, 250u) << "no update after the marker was cleared";
  EXPECT_EQ(e.in_flight_since_ms, std::nullopt);
  EXPECT_EQ(e.stream_id, 7u) << "clearing keeps the stream id";
}

// The threshold is the share of the window left after a reserve, which the numbers put at 7,680
// tokens for a plain model and 11,776 for a thinking one. For 32,768 tokens that is 25,088 /
// 32,768 = 76.5625% and 20,992 / 32,768 = 64.0625%. A window smaller than the reserve gives 0, not
// a negative share; a zero window or an unknown model gives null.
TEST(CompactionThreshold, FromTheWindowAndTheModelsThinkingReserve) {
  std::string thinking, plain;  // MLX weights paths of a thinking and a plain model
  // The last catalog entry of each kind wins; the check below fails the test if the catalog has
  // none of one kind.
  for (const auto& s : models::MLX_CATALOG) (s.reasoning_capable ? thinking : plain) = "models/" + s.dir_name;
  ASSERT_FALSE(thinking.empty() || plain.empty());
  struct Case {
    std::string model;
    std::uint64_t window;
    std::optional<double> pct;
  } cases[] = {{plain, 32768, 76.5625},        {thinking, 32768, 64.0625}, {plain, 262144, 97.0703125},
               {thinking, 262144, 95.5078125}, {plain, 8000, 4.0},         {thinking, 8000, 0.0},
               {thinking, 7000, 0.0},          {plain, 0, std::nullopt},   {"models/unknown", 32768, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(compaction_threshold_pct("mlx", c.model, c.window), c.pct) << c.model << " " << c.window;
  }
  const auto& gguf = testing::gguf();
  EXPECT_EQ(compaction_threshold_pct("llama_cpp", gguf.id, 32768), gguf.reasoning_capable ? 64.0625 : 76.5625);
  EXPECT_EQ(compaction_threshold_pct("llama_cpp", "not-in-any-catalog", 32768), std::nullopt);
}

TEST_F(ContextUsageFixture, RowHasTwentyOneKeysWithInstanceAndProgress) {
  const auto& spec = testing::gguf();
  // A window of zero is recorded on purpose: the percentage must come out as 0 and the threshold
  // as null, without a division by zero.
  tracker.record_context_usage_in_flight(2000, 0, "llama_cpp", spec.id, "cli", {}, "alias", 9, "f");
  // Registered under one name with the row's alias as an additional one, so the progress can be
  // found only through that second name.
  auto stream = registry.register_stream("alias-codex", {"alias"});
  stream.registration.prefill_progress()->store(stream::pack_prefill_progress(30, 2000));
  struct Case {
    std::optional<InstanceCounters> instance;
    // An instance counts as cold up to its second dispatch since loading and as warm from the
    // third. Without an instance the row says not cold, and both counters are 0.
    bool cold;
  } cases[] = {{std::nullopt, false}, {InstanceCounters{2, 4}, true}, {InstanceCounters{3, 4}, false}};
  for (const auto& c : cases) {
    auto rows = context_usage_rows(
        tracker, [&](const std::string&, const std::string&) { return c.instance; }, registry);
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    // Dashboard code reads these rows by key, so a value that is not known is sent as null and its
    // key stays.
    EXPECT_EQ(row.size(), 21u);
    EXPECT_EQ(row["is_cold_start"], c.cold);
    EXPECT_EQ(row["dispatches_since_load"], c.instance ? c.instance->dispatches_since_load : 0);
    EXPECT_EQ(row["load_generation"], c.instance ? 4 : 0);
    EXPECT_EQ(row["pct_of_ceiling"], 0.0) << "a zero window";
    EXPECT_TRUE(row["compaction_threshold_pct"].is_null());
    EXPECT_EQ(row["prefill_progress"], (json::Value{{"tokens_done", 30}, {"tokens_total", 2000}}))
        << "found under the row's alias although the stream was dispatched under another name";
    EXPECT_EQ(row["stream_id"], 9);
    EXPECT_TRUE(row["eta_seconds_low"].is_null());
    EXPECT_EQ(row["eta_basis"], "none");
  }
  // An empty lookup function is accepted and treated as no instance.
  EXPECT_EQ(
      json::dump(context_usage_rows(tracker, nullptr, registry)[0])
          .rfind(R"({"backend":"llama_cpp","calibration_age_ms":null,"claude_alias":"alias","client_label":"cli",)", 0),
      0u);
}

// ------------------------------------------------------------------------------------------------ vision events

TEST(VisionEvents, TheDashboardSeesOnlyTheLatest) {
  engine::VisionEventTracker tracker;
  EXPECT_EQ(json::dump(engine::vision_event_json(tracker.most_recent())), R"({"has_data":false})");
  tracker.record({"opus", "coder", engine::VisionEvent::Outcome::RoutedTo, "seer", 10});
  tracker.record({"sonnet", "writer", engine::VisionEvent::Outcome::RoutedTo, "seer2", 20});
  EXPECT_EQ(json::dump(engine::vision_event_json(tracker.most_recent())),
            R"({"event_type":"reroute","has_data":true,"original_model":"writer","requested_alias":"sonnet",)"
            R"("rerouted_to":"seer2","updated_at_ms":20})");
  // A dropped image has no target, so the "rerouted_to" key is left out altogether instead of
  // being sent empty.
  tracker.record({"sonnet", "writer", engine::VisionEvent::Outcome::Dropped, "", 30});
  EXPECT_EQ(json::dump(engine::vision_event_json(tracker.most_recent())),
            R"({"event_type":"drop","has_data":true,"original_model":"writer","requested_alias":"sonnet",)"
            R"("updated_at_ms":30})");
  tracker.record({"a", "b", engine::VisionEvent::Outcome::ServedUnverified, "", 40});
  EXPECT_EQ(engine::vision_event_json(tracker.most_recent())["event_type"], "served_unverified");
}

}  // namespace
}  // namespace zv::finalize
