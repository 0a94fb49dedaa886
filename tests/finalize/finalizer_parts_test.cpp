// The finalizers' parts that need no HTTP: budgets, cold-start estimate, the reasoning-effort header, the
// non-streamed log guard and the MLX cached-tokens logger.
#include <gtest/gtest.h>

#include "finalize/aborted_replies.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "finalize/mlx_cached_tokens_logger.hpp"
#include "finalize/non_stream_log_guard.hpp"
#include "finalize/reasoning_effort_header.hpp"
#include "finalize/stream_budgets.hpp"
#include "finalize/throughput_tracker.hpp"
#include "log/log.hpp"

namespace zv::finalize {
namespace {

using namespace std::chrono_literals;

// The prefill prediction is a power law of the context size: 0.002 * 32768^1.1 is about 185.4 s,
// and 1.5 times that gives the first-token budget of 278 s. The overall budget adds the reply at
// the decode rate, 4096 / 20 = 204.8 s, before taking the same factor, which gives 585 s. The
// configured seconds are floors under both results.
TEST(StreamBudgets, FromTheCalibrationWithFloorsCapsAndRounding) {
  const CalibrationFit fit{0, 0.002, 1.1, 20};
  struct Case {
    std::string name;
    std::optional<CalibrationFit> calibration;
    // Context tokens, reply tokens, then the configured first-token and overall seconds.
    std::uint64_t n, reply, stall, overall;
    StreamBudgets expected;
  } cases[] = {
      {"calibrated", fit, 32768, 4096, 120, 300, {278, 585}},
      {"stall_floor_above_cap", fit, 32768, 4096, 1500, 300, {1200, 585}},
      {"no_calibration_keeps_settings", std::nullopt, 32768, 4096, 1500, 300, {1500, 300}},
      {"no_decode_rate_uses_prefill_alone", CalibrationFit{0, 0.002, 1.1, 0}, 32768, 4096, 120, 100, {278, 278}},
      {"overall_capped", CalibrationFit{0, 0.002, 1.1, 0.001}, 32768, 4096, 120, 300, {278, 86400}},
      {"floors_win_over_small_predictions", CalibrationFit{0, 0.0001, 1.0, 1000}, 1000, 10, 180, 600, {180, 600}},
      {"zero_context", fit, 0, 4096, 120, 300, {120, 300}},
      {"degenerate_fit", CalibrationFit{0, 0, 1.1, 20}, 32768, 4096, 120, 300, {120, 300}},
      {"infinite_prediction", CalibrationFit{0, 1e300, 50, 20}, 32768, 4096, 120, 300, {120, 300}},
  };
  // The first-token cap of 1200 s beats a configured 1500 s, but only when there is a calibration;
  // without one the 1500 s stays. A zero context, a zero factor or a prediction that overflows a
  // double (1e300 * 32768^50) falls back to the configured values instead of giving a zero or
  // infinite budget.
  for (const auto& c : cases) {
    const auto b = stream_budgets(c.calibration, c.n, c.reply, c.stall, c.overall);
    EXPECT_EQ(b.first_token_secs, c.expected.first_token_secs) << c.name;
    EXPECT_EQ(b.overall_secs, c.expected.overall_secs) << c.name;
  }
}

// The second argument is the token count and the third the current time in milliseconds. The low
// bound is the bare power law: 10,000^1.1 is about 25,119, times 0.002 is 50.24 s. The high bound
// is 1.5 times that, 75.36 s.
TEST(ColdStartEta, BasisEstimateBoundAndAge) {
  const auto none = cold_start_eta(std::nullopt, 10'000, 5'000);
  EXPECT_EQ(none.basis, "none");
  EXPECT_FALSE(none.eta_seconds_low || none.eta_seconds_high || none.calibration_age_ms);
  // A zero factor can predict no time, yet the fit still has a date, so the age is reported
  // without an estimate: 5,000 - 1,000 = 4,000 ms.
  const auto degenerate = cold_start_eta(CalibrationFit{1'000, 0, 1.1, 0}, 10'000, 5'000);
  EXPECT_EQ(degenerate.basis, "degenerate");
  EXPECT_EQ(degenerate.eta_seconds_low, std::nullopt);
  EXPECT_EQ(degenerate.calibration_age_ms, 4'000u);
  const auto calibrated = cold_start_eta(CalibrationFit{9'000, 0.002, 1.1, 0}, 10'000, 5'000);
  EXPECT_EQ(calibrated.basis, "calibrated");
  EXPECT_NEAR(*calibrated.eta_seconds_low, 50.24, 0.01);
  EXPECT_NEAR(*calibrated.eta_seconds_high, 75.36, 0.01);
  EXPECT_EQ(calibrated.calibration_age_ms, 0u) << "a calibration from the future is 0 ms old";
  // A stored time may lie anywhere in the 128-bit range: past 64 bits it is still in the future.
  for (const util::u128 far : {static_cast<util::u128>(UINT64_MAX) + 1, util::kU128Max}) {
    // Cutting the stored time to 64 bits would turn UINT64_MAX + 1 into 0 and report an age of
    // 5,000 ms, so the comparison has to be made in the full width.
    EXPECT_EQ(cold_start_eta(CalibrationFit{far, 0.002, 1.1, 0}, 10'000, 5'000).calibration_age_ms, 0u);
  }
}

// The cases share one header object and one log, so their order matters: "capped_again" repeats
// the first case to show that the header is sent each time while the note is not. No header is
// written when the applied level equals the requested one or when no level was applied.
TEST(ReasoningEffortHeader, HeaderValueAndNotesWrittenOnce) {
  using prompt::ReasoningLevel;
  struct Case {
    std::string name;
    // Requested level, applied level, and whether the client sent a level that was not recognised.
    prompt::ResolvedReasoningEffort effort;
    std::string header;
    std::vector<std::string> new_notes;
  } cases[] = {
      {"capped",
       {ReasoningLevel::High, ReasoningLevel::Medium, false},
       "applied=medium; requested=high",
       {"coder: a client asked for high reasoning; this model's setting capped it at medium."}},
      {"capped_again", {ReasoningLevel::High, ReasoningLevel::Medium, false}, "applied=medium; requested=high", {}},
      {"equal", {ReasoningLevel::Low, ReasoningLevel::Low, false}, "", {}},
      {"filled_in", {std::nullopt, ReasoningLevel::Low, false}, "applied=low", {}},
      {"unrecognised_with_applied",
       {std::nullopt, ReasoningLevel::Low, true},
       "applied=low; requested=unrecognised",
       {"coder: a client sent a reasoning level Zorvane does not recognise; it was ignored."}},
      {"unrecognised_without_applied", {std::nullopt, std::nullopt, true}, "", {}},
  };
  log::LogStore log(std::make_shared<ManualClock>());
  ReasoningEffortHeader header;
  std::size_t seen = 0;
  for (const auto& c : cases) {
    http::Response r =
        header.attach(http::Response::json(200, "{}"), log, context::EngineId::LlamaCpp, "coder", c.effort);
    const std::string* value = r.header("x-zorvane-reasoning-effort");
    EXPECT_EQ(value ? *value : "", c.header) << c.name;
    auto entries = log.list();
    std::vector<std::string> fresh;
    // The log lists its newest entry first, so the entries added by this case are the first size -
    // seen ones. With seen = 1 and two entries, only index 0 is new.
    for (std::size_t i = 0; i + seen < entries.size(); ++i) fresh.push_back(entries[i].summary);
    seen = entries.size();
    EXPECT_EQ(fresh, c.new_notes) << c.name;
    // The fresh notes were copied from the front of the list, so the same index addresses the full
    // entry.
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      EXPECT_EQ(entries[i].status, "info");
      EXPECT_EQ(entries[i].real_model, "coder");
      EXPECT_EQ(entries[i].backend, "llama_cpp");
    }
  }
  // A line feed would end the header line early, so a value containing one must be refused.
  EXPECT_FALSE(is_visible_header_value("applied=low\n"));
  EXPECT_TRUE(is_visible_header_value("applied=low; requested=high"));
}

// Each guard acts when its block ends. The armed one writes a log line for the lost client, the
// disarmed one writes none, and both clear the in-flight marker of their own reading.
TEST(NonStreamLogGuard, LogsADisconnectOnlyWhileArmed) {
  auto clock = std::make_shared<ManualClock>();
  auto log = std::make_shared<log::LogStore>(clock);
  auto usage = std::make_shared<ContextUsageTracker>(clock);
  // Backend, model and client label must match the guards below, since these are what a marker is
  // found by.
  usage->record_context_usage_in_flight(10, 100, "mlx", "models/m", "cli", {}, "a", 1, "f");
  usage->record_context_usage_in_flight(10, 100, "llama_cpp", "gguf", "cli", {}, "a", 2, "f");
  {
    NonStreamLogGuard guard("models/m", clock->now_monotonic(), clock, log, usage, "cli", context::EngineId::Mlx);
    // The clock moves while the guard is alive, so its destructor measures 1500 ms from the start
    // time it was given.
    clock->advance(1500ms);
  }
  {
    NonStreamLogGuard guard("gguf", clock->now_monotonic(), clock, log, usage, "cli", context::EngineId::LlamaCpp);
    guard.disarm();
  }
  auto entries = log.get()->list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, "disconnected");
  EXPECT_EQ(entries[0].summary, "client disconnected before MLX could finish responding (non-streaming)");
  EXPECT_EQ(entries[0].duration_ms, 1500u);
  EXPECT_EQ(entries[0].backend, "mlx");
  EXPECT_EQ(entries[0].real_model, "models/m");
  // The llama_cpp reading is included on purpose: disarming suppresses the log line but must not
  // leave a finished request marked as in flight.
  for (const auto& e : usage->recent()) EXPECT_EQ(e.in_flight_since_ms, std::nullopt) << e.backend;
}

// An engine whose stderr tail and prefill parser the test scripts.
class ScriptedFacts final : public EngineFacts {
 public:
  // The test changes this through push(); each stderr_tail() call returns a copy of its state at
  // that moment, so a snapshot taken earlier does not move.
  StderrSnapshot tail;
  std::optional<PrefillTiming> timing;
  std::vector<std::string> parsed;  // the lines the parser was given
  std::optional<InstanceFacts> instance(context::EngineId, const std::string&) override { return std::nullopt; }
  std::optional<CalibrationFit> calibration(context::EngineId, const std::string&,
                                            std::optional<std::uint64_t>) override {
    return std::nullopt;
  }
  std::string calibration_stale_reason(context::EngineId, const std::string&) override { return {}; }
  std::shared_ptr<const stream::PrefillWitness> prefill_witness(context::EngineId, const std::string&) override {
    return nullptr;
  }
  std::optional<StderrSnapshot> stderr_tail(context::EngineId, const std::string&) override { return tail; }
  std::optional<PrefillTiming> prefill_timing(context::EngineId, const std::vector<std::string>& lines) override {
    // Kept so that the test can check which lines the logger picked out of the tail; the timing
    // returned does not depend on them.
    parsed = lines;
    return timing;
  }
  std::optional<PrefillSample> newest_prefill_sample(context::EngineId, const std::string&) override {
    return std::nullopt;
  }
  void record_dispatch(context::EngineId, const std::string&) override {}

  // The tail holds at most 200 lines while lines_pushed keeps counting. Once the tail is full its
  // size no longer shows that something arrived; only the counter does.
  void push(const std::string& line) {
    tail.lines.push_back(line);
    ++tail.lines_pushed;
    if (tail.lines.size() > 200) tail.lines.erase(tail.lines.begin());
  }
};

// The logger notes the position in the server log when it is built and reads what came after it
// when it is destroyed, so its scope stands for the life of one streamed reply.
TEST(MlxStreamCachedTokensLogger, ReadsOnlyTheLinesPushedSinceTheReplyStarted) {
  auto clock = std::make_shared<ManualClock>();
  struct Case {
    std::string name;
    // Number of lines already in the tail when the reply starts.
    std::size_t before;
    std::vector<std::string> during;
    std::optional<PrefillTiming> timing;
    std::size_t parsed;
    // Only the uncached part of the prompt counts as prefill work: 1000 - 600 = 400 tokens over 2
    // s, all inside the last minute, hence 400 per minute.
    double prefill_tpm;
    // The cached share is 600 / 1000 = 60%, and the difference is taken against the real count:
    // |1000 - 900| / 1000 = 10%. With a real count of zero both percentages are 0 rather than a
    // division by zero. Empty means that no log line is due.
    std::string line;
  } cases[] = {
      {"full_tail_still_moves",
       200,
       {"Prefill completed: a", "x"},
       PrefillTiming{1000, 600, 2.0},
       2,
       400,
       "m → models/m · cached_tokens=600 (60.0%) · real_prompt_tokens=1000 vs zorvane_estimate=900 (10.00% diff) "
       "(mlx, from server log — real streaming responses carry no usage field to read this from directly)"},
      {"two_completions_log_without_sample",
       5,
       {"Prefill completed: a", "[dflash] decode b"},
       PrefillTiming{1000, 600, 2.0},
       2,
       0,
       "m → models/m · cached_tokens=600 (60.0%) · real_prompt_tokens=1000 vs zorvane_estimate=900 (10.00% diff) "
       "(mlx, from server log — real streaming responses carry no usage field to read this from directly)"},
      {"zero_prompt",
       0,
       {"Prefill completed: a"},
       PrefillTiming{0, 0, 0.5},
       1,
       0,
       "m → models/m · cached_tokens=0 (0.0%) · real_prompt_tokens=0 vs zorvane_estimate=900 (0.00% diff) (mlx, "
       "from server log — real streaming responses carry no usage field to read this from directly)"},
      {"nothing_read", 3, {"noise"}, std::nullopt, 1, 0, ""},
      {"no_new_lines", 3, {}, std::nullopt, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto facts = std::make_shared<ScriptedFacts>();
    auto log = std::make_shared<log::LogStore>(clock);
    auto throughput = std::make_shared<ThroughputTracker>(clock);
    for (std::size_t i = 0; i < c.before; ++i) facts->push("old " + std::to_string(i));
    facts->timing = c.timing;
    {
      // Built after the old lines and destroyed after the new ones; pushing in any other order
      // would change which lines belong to the reply.
      MlxStreamCachedTokensLogger logger("m", "models/m", "id", facts, log, throughput, 900);
      for (const auto& l : c.during) facts->push(l);
    }
    // In the first case the tail stays at 200 lines while the counter goes from 200 to 202, so the
    // last two lines are the new ones. Comparing tail sizes would find nothing.
    EXPECT_EQ(facts->parsed, std::vector<std::string>(c.during.begin(), c.during.end())) << c.name;
    // When the reply's lines hold a prefill completion and a dflash decode line, the log line is
    // still written but no throughput sample is recorded, so the rate stays 0.
    EXPECT_DOUBLE_EQ(throughput->snapshot(0, false, false, 0, std::nullopt).prefill_tpm, c.prefill_tpm) << c.name;
    auto entries = log->list();
    if (c.line.empty()) {
      EXPECT_TRUE(entries.empty()) << c.name;
    } else {
      ASSERT_EQ(entries.size(), 1u) << c.name;
      EXPECT_EQ(entries[0].summary, c.line) << c.name;
      EXPECT_EQ(entries[0].backend, "mlx");
      EXPECT_EQ(entries[0].status, "ok");
    }
  }
}

}  // namespace
}  // namespace zv::finalize

namespace zv::finalize {
namespace {

// The data objects of an event stream, in order, and whether any "event:" line was written.
std::vector<json::Value> data_objects(const std::string& sse, bool* named = nullptr) {
  std::vector<json::Value> out;
  std::size_t at = 0;
  while ((at = sse.find("data: ", at)) != std::string::npos) {
    const auto end = sse.find('\n', at);
    // Six is the length of "data: ". A last line without a line feed makes end npos; substr then
    // stops at the end of the text and the next search ends the loop.
    const std::string payload = sse.substr(at + 6, end - at - 6);
    // The closing marker is not JSON, so it is kept as a plain string and still counts as one
    // object.
    out.push_back(payload == "[DONE]" ? json::Value("[DONE]") : json::parse(payload).value());
    // Resuming at the end of the line keeps a "data: " inside a payload from being taken for
    // another event.
    at = end;
  }
  if (named) *named = sse.find("event: ") != std::string::npos;
  return out;
}

TEST(AbortedBeforeResponse, BodiesCarryZeroUsageALengthEndingAndFreshIds) {
  // The quotes and the line feed check that the name is escaped and cannot break the JSON.
  const std::string model = "odd \"name\"\n";
  const std::string anthropic = json::dump(aborted_before_response_json(model));
  // The id differs on each call, so the text is compared in two pieces, up to the id's fixed
  // prefix and from the model onwards.
  EXPECT_EQ(anthropic.rfind(R"({"content":[{"text":"","type":"text"}],"id":"msg_)", 0), 0u) << anthropic;
  EXPECT_NE(anthropic.find(R"("model":"odd \"name\"\n","role":"assistant","stop_reason":"max_tokens",)"
                           R"("stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})"),
            std::string::npos)
      << anthropic;
  EXPECT_NE(aborted_before_response_json("m")["id"], aborted_before_response_json("m")["id"]);
  EXPECT_EQ(aborted_before_response_json("")["model"], "");

  const auto chat = aborted_before_response_openai_json("m");
  EXPECT_EQ(chat["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(chat["usage"], (json::Value{{"completion_tokens", 0}, {"prompt_tokens", 0}, {"total_tokens", 0}}));
  EXPECT_EQ(chat["id"].get<std::string>().rfind("chatcmpl-", 0), 0u);

  const auto responses = aborted_before_response_openai_responses_json("m");
  EXPECT_EQ(responses["status"], "incomplete");
  EXPECT_EQ(responses["incomplete_details"]["reason"], "aborted before any content");
  EXPECT_TRUE(responses.contains("created_at"));
}

// A client ties the events of one stream together by id, so an id may be fresh per stream but not
// per event.
TEST(AbortedBeforeResponse, StreamsShareTheirIdsAcrossEvents) {
  bool named = false;
  auto anthropic = data_objects(aborted_before_response_sse("m"), &named);
  EXPECT_TRUE(named);
  ASSERT_EQ(anthropic.size(), 5u);
  EXPECT_EQ(anthropic[3]["usage"], (json::Value{{"output_tokens", 0}}));
  EXPECT_EQ(aborted_before_response_sse("m").find("ping"), std::string::npos);

  auto chat = data_objects(aborted_before_response_openai_sse("m"), &named);
  EXPECT_FALSE(named);
  // An opening chunk with a null finish reason, a chunk that ends with "length", and the [DONE]
  // marker.
  ASSERT_EQ(chat.size(), 3u);
  EXPECT_EQ(chat[0]["id"], chat[1]["id"]);
  EXPECT_EQ(chat[0]["created"], chat[1]["created"]);
  EXPECT_TRUE(chat[0]["choices"][0]["finish_reason"].is_null());
  EXPECT_EQ(chat[1]["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(chat[2], "[DONE]");

  const std::string responses_text = aborted_before_response_openai_responses_sse("m");
  auto responses = data_objects(responses_text, &named);
  EXPECT_FALSE(named);
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_EQ(responses[0]["response"]["id"], responses[3]["response"]["id"]);
  EXPECT_EQ(responses[0]["response"]["output"], json::Value::array()) << "the list the item added goes into";
  EXPECT_EQ(responses[1]["item"]["id"], responses[2]["item"]["id"]);
  EXPECT_EQ(responses[2]["item"]["status"], "incomplete");
  // Unlike the non-streamed body, which does carry created_at.
  EXPECT_FALSE(responses[3]["response"].contains("created_at"));
  EXPECT_NE(responses_text.find(R"("output_index":0,"type":"response.output_item.added"})"), std::string::npos);
}

}  // namespace
}  // namespace zv::finalize
