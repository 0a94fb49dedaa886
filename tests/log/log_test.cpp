/*
 * Pins the log store: entries come back newest first with rising ids, capped at 200, and with long
 * texts cut. Tests that depend on time hand the store a ManualClock, so stamps and rate-limit
 * windows follow from set_unix_ms() and advance() instead of real time. push() takes the common
 * fields, append() a filled-in entry, and push_rate_limited() a key, a window and a callback that
 * builds the summary from the number of suppressed calls. The outcome is read through list() or
 * its JSON.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace zv::log;

namespace zv {
namespace {

using namespace std::chrono_literals;

TEST(LogStoreTest, KeepsTheNewest200WithIdsFromOne) {
  LogStore log(std::make_shared<ManualClock>());
  log.push(LogCategory::Inference, "ok", "first");
  EXPECT_EQ(log.list().front().id, 1u);
  for (int i = 2; i <= 250; ++i) log.push(LogCategory::Inference, "ok", "entry " + std::to_string(i));
  const auto entries = log.list();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().id, 250u);
  EXPECT_EQ(entries.front().summary, "entry 250");
  // 250 pushes with 200 kept drop ids 1 to 50, so 51 is the oldest left; ids aren't given out anew
  // after a drop.
  EXPECT_EQ(entries.back().id, 51u);
}

TEST(LogStoreTest, PushFillsTheShortFormAndTheBackendFromTheCategory) {
  const std::pair<LogCategory, const char*> cases[] = {
      {LogCategory::MlxServer, "mlx"},
      {LogCategory::LlamaHealthSupervisor, "llama_cpp"},
      {LogCategory::LlamaCpp, "llama_cpp"},
      {LogCategory::Mlx, ""},
      {LogCategory::Inference, ""},
      {LogCategory::Auth, ""},
      {LogCategory::State, ""},
      {LogCategory::AdapterManifest, ""},
  };
  for (const auto& [category, backend] : cases) {
    EXPECT_EQ(backend_from_category(category), backend) << log_category_name(category);
  }

  LogStore log(std::make_shared<ManualClock>());
  log.push(LogCategory::MlxServer, "warn", "slow start", 1234);
  const LogEntry e = log.list().front();
  EXPECT_EQ(e.category, "mlx_server");
  EXPECT_EQ(e.status, "warn");
  EXPECT_EQ(e.summary, "slow start");
  EXPECT_EQ(e.duration_ms, 1234u);
  EXPECT_EQ(e.backend, "mlx");
  // Fields that this push() was given no value for stay empty; the optional ones hold nullopt,
  // which is not the same as a count of 0.
  EXPECT_EQ(e.real_model, "");
  EXPECT_EQ(e.detail, std::nullopt);
  EXPECT_EQ(e.input_tokens, std::nullopt);
  EXPECT_EQ(e.output_tokens, std::nullopt);
  EXPECT_FALSE(e.critical);
}

TEST(LogStoreTest, CategoryNames) {
  std::set<std::string_view> names;
  // The cast runs from 0 to kLogCategoryCount - 1, so the enumerators must be numbered from 0
  // without gaps. The set drops repeats: two categories sharing a name would make it smaller than
  // the count.
  for (std::size_t i = 0; i < kLogCategoryCount; ++i) names.insert(log_category_name(static_cast<LogCategory>(i)));
  EXPECT_EQ(names.size(), 32u);
  EXPECT_EQ(log_category_name(LogCategory::AdapterManifest), "adapter-manifest");
  EXPECT_EQ(log_category_name(LogCategory::LlamaAdmissionSidecall), "llama_admission_sidecall");
  EXPECT_EQ(log_category_name(LogCategory::Vadud1), "vadud1");
  EXPECT_EQ(log_category_name(LogCategory::SustainedDispatchLimit), "sustained_dispatch_limit");
  EXPECT_EQ(log_category_name(LogCategory::Vision), "vision");
}

TEST(LogStoreTest, EntryJsonHasAllMembersInByteOrderWithNulls) {
  auto clock = std::make_shared<ManualClock>();
  clock->set_unix_ms(1'700'000'000'123);
  LogStore log(clock);
  log.push(LogCategory::State, "warn", "Zorvane: \"quoted\"");
  log.append({.category = LogCategory::Inference,
              .status = "ok",
              .summary = "done",
              .duration_ms = 50,
              .backend = "llama_cpp",
              .real_model = "claude-x",
              .detail = "more",
              .input_tokens = 10,
              .output_tokens = 20,
              .critical = true});
  const auto entries = log.list();
  // The list is newest first, so index 1 is the earlier push(). Its unset optionals appear as null
  // rather than being left out, and the quotes inside the summary are escaped.
  EXPECT_EQ(json::dump(to_json_value(entries[1])),
            R"({"backend":"","category":"state","critical":false,"detail":null,"duration_ms":null,"id":1,)"
            R"("input_tokens":null,"output_tokens":null,"real_model":"","status":"warn",)"
            R"("summary":"Zorvane: \"quoted\"","ts_ms":1700000000123})");
  const std::string full =
      R"({"backend":"llama_cpp","category":"inference","critical":true,"detail":"more","duration_ms":50,"id":2,)"
      R"("input_tokens":10,"output_tokens":20,"real_model":"claude-x","status":"ok","summary":"done",)"
      R"("ts_ms":1700000000123})";
  EXPECT_EQ(json::dump(to_json_value(entries[0])), full);
  EXPECT_EQ(json::to_string(entries[0]), full);  // the Writer path gives the same bytes
}

TEST(LogStoreTest, ClockBeforeTheEpochGivesZero) {
  auto clock = std::make_shared<ManualClock>();
  // One day before 1970. The stamp must stop at 0; neither a negative number nor one wrapped round
  // to a huge unsigned value passes.
  clock->set_unix_ms(-86'400'000);
  LogStore log(clock);
  log.push(LogCategory::Gateway, "info", "x");
  EXPECT_EQ(log.list().front().ts_ms, 0u);
}

// Calls at the given offsets (seconds after the first) with one key; the expected counts passed to
// make_summary for the calls that write, -1 for suppressed calls.
TEST(LogStoreTest, RateLimitedWritesOncePerWindowFromTheLastWrittenLine) {
  struct Case {
    const char* name;
    std::vector<int> offsets_s;
    std::vector<int> expected;
  };
  // In the first row the line at 60 reports the three calls at 1, 2 and 3 and starts a new window;
  // 61 falls inside it, and 121, 61 seconds after the last written line, reports that one. In the
  // second row 119 is one second short of the window, while 120 is exactly 60 seconds on and is
  // written.
  const Case cases[] = {
      {"burst then window", {0, 1, 2, 3, 60, 61, 121}, {0, -1, -1, -1, 3, -1, 1}},
      {"exactly the window is written", {0, 60, 119, 120}, {0, 0, -1, 1}},
      {"suppressed calls do not move the window",
       {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120},
       {0, -1, -1, -1, -1, -1, 5, -1, -1, -1, -1, -1, 5}},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    LogStore log(clock);
    const auto start = clock->now_monotonic();
    std::vector<int> got;
    for (int offset : c.offsets_s) {
      // advance() takes a step, not a target: the step is the wanted moment less the present one.
      // From offset 3 to 60 that is 57 seconds.
      clock->advance(start + std::chrono::seconds(offset) - clock->now_monotonic());
      int passed = -1;
      // The callback runs when the line is written, so passed keeps -1 for a suppressed call. That
      // tells it apart from a written line with 0 calls held back before it.
      log.push_rate_limited("key", 60s, LogCategory::Auth, "warn", [&](std::uint64_t n) {
        passed = static_cast<int>(n);
        return "count " + std::to_string(n);
      });
      got.push_back(passed);
    }
    EXPECT_EQ(got, c.expected) << c.name;
    const auto entries = log.list();
    const auto written = std::count_if(c.expected.begin(), c.expected.end(), [](int n) { return n >= 0; });
    ASSERT_EQ(static_cast<long>(entries.size()), written) << c.name;
    EXPECT_EQ(entries.front().category, "auth");
    EXPECT_EQ(entries.front().status, "warn");
    EXPECT_EQ(entries.front().duration_ms, std::nullopt);
  }
}

TEST(LogStoreTest, RateLimitKeysAreIndependent) {
  auto clock = std::make_shared<ManualClock>();
  LogStore log(clock);
  const auto write = [&](std::string_view reason) {
    log.push_rate_limited(reason, log_texts::kRequestCheckWindow, LogCategory::Auth, "warn",
                          [&](std::uint64_t n) { return log_texts::unauthenticated_summary(reason, n); });
  };
  write(log_texts::kNoKeySupplied);
  write(log_texts::kKeyMismatch);
  // Suppressed, since this key wrote at the same moment. The count belongs to this key and must
  // not turn up in the mismatch line written below.
  write(log_texts::kNoKeySupplied);
  clock->advance(60s);
  // The earlier mismatch line is a full window old, so this one is written with a count of 0, and
  // its summary carries no note about further requests.
  write(log_texts::kKeyMismatch);
  const auto entries = log.list();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].summary,
            "Rejected unauthenticated request \u2014 supplied key didn't match the real Gateway key");
  EXPECT_EQ(entries[2].summary,
            "Rejected unauthenticated request \u2014 no key supplied (neither x-api-key nor Authorization header "
            "present)");
}

TEST(LogStoreTest, RequestCheckSummaries) {
  EXPECT_EQ(log_texts::non_loopback_host_summary("evil.example:54321", 0),
            "Refused a request addressed to 'evil.example:54321'. Zorvane only answers for its own address on this "
            "machine (127.0.0.1 or localhost) \u2014 a request arriving under any other name is a web page trying "
            "to reach your local Zorvane.");
  EXPECT_EQ(log_texts::non_loopback_host_summary("a.test", 4),
            "Refused a request addressed to 'a.test' (4 more in the last minute). Zorvane only answers for its own "
            "address on this machine (127.0.0.1 or localhost) \u2014 a request arriving under any other name is a "
            "web page trying to reach your local Zorvane.");
  // A long host is cut to its first 64 characters, followed by an ellipsis and the full length, so
  // the request can't fill the line with its own text.
  EXPECT_EQ(log_texts::non_loopback_host_summary(std::string(70000, 'h'), 1),
            "Refused a request addressed to '" + std::string(64, 'h') +
                "\u2026' (70000 characters) (1 more in the last minute). Zorvane only answers for its own address on "
                "this machine (127.0.0.1 or localhost) \u2014 a request arriving under any other name is a web page "
                "trying to reach your local Zorvane.");
  EXPECT_EQ(log_texts::unauthenticated_summary(log_texts::kKeyMismatch, 2),
            "Rejected unauthenticated request \u2014 supplied key didn't match the real Gateway key (and 2 more like "
            "it in the last minute \u2014 this line is rate-limited so a looping misconfigured client cannot flush "
            "the Live Log)");
}

// Whatever a writer hands over, an entry keeps at most a few hundred bytes of each text, so the whole list the
// dashboard polls stays well under a megabyte; a cut text keeps both ends around its length.
TEST(LogStoreTest, LongTextsAreCutSoTheListStaysSmall) {
  LogStore log(std::make_shared<ManualClock>());
  const std::string huge = "begin" + std::string(100'000, 'x') + "end";
  for (std::size_t i = 0; i < kLogCapacity; ++i) {
    log.append({.category = LogCategory::Inference,
                .status = "error",
                .summary = huge,
                .backend = "mlx",
                .real_model = huge,
                .detail = huge});
  }
  const auto entries = log.list();
  ASSERT_EQ(entries.size(), 200u);
  // 5 + 100,000 + 3 characters: the note gives the length before the cut and sits between the kept
  // start and end.
  const std::string note = "\u2026 (100008 characters in all) \u2026";
  for (const auto& e : {entries.front(), entries.back()}) {
    EXPECT_LE(e.summary.size(), kMaxSummaryBytes);
    EXPECT_LE(e.real_model.size(), kMaxRealModelBytes);
    ASSERT_TRUE(e.detail);
    EXPECT_LE(e.detail->size(), kMaxDetailBytes);
    for (const std::string* text : {&e.summary, &e.real_model, &*e.detail}) {
      EXPECT_TRUE(text->starts_with("beginxxxx")) << *text;
      EXPECT_NE(text->find(note), std::string::npos) << *text;
      EXPECT_TRUE(text->ends_with("xxxxend")) << *text;
    }
  }
  // 200 entries in under 600,000 bytes leave fewer than 3,000 bytes for an entry on average,
  // member names included.
  EXPECT_LT(json::to_string(entries).size(), 600'000u);

  // Texts within the limits are kept as they are.
  const std::string summary(kMaxSummaryBytes, 's');
  // A summary of exactly kMaxSummaryBytes stays whole, so the limit itself is still allowed.
  log.append({.category = LogCategory::State, .status = "ok", .summary = summary, .detail = "d"});
  EXPECT_EQ(log.list().front().summary, summary);
  EXPECT_EQ(log.list().front().detail, "d");
}

TEST(LogStoreTest, ConcurrentWritersLeaveAGapFreeNewestFirstList) {
  LogStore log;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) log.push(LogCategory::Inference, "ok", "x");
    });
  }
  for (auto& w : writers) w.join();
  const auto entries = log.list();
  ASSERT_EQ(entries.size(), 200u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Four threads with 500 pushes give ids 1 to 2000, so the 200 kept run from 2000 down to 1801.
    // A higher id must not carry an earlier time, so ids and stamps have to be given out in the
    // same order even when threads compete.
    EXPECT_EQ(entries[i].id, 2000u - i);
    if (i > 0) {
      EXPECT_GE(entries[i - 1].ts_ms, entries[i].ts_ms);
    }
  }
}

}  // namespace
}  // namespace zv
