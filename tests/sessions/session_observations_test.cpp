// Session observations: the record, rotation at the size limit, retention sweeps, and the background write.
#include "sessions/session_observations.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <utime.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "log/log.hpp"
#include "prompt/fingerprint.hpp"
#include "sessions/observation_writer.hpp"
#include "support/gateway_fixture.hpp"
#include "support/wait_until.hpp"

using namespace zv::sessions;

namespace zv::testing {
namespace {

namespace so = zv::sessions;
namespace fs = std::filesystem;

// Roles alternate from "user" at index 0, and the text carries the index, so no two messages of
// one request are alike.
protocol::AnthropicRequest request_with_messages(std::size_t count) {
  protocol::AnthropicRequest r;
  r.model = "m";
  for (std::size_t i = 0; i < count; ++i)
    r.messages.push_back({i % 2 ? "assistant" : "user", "turn " + std::to_string(i)});
  return r;
}

// A file that can't be opened reads as an empty string, not as an error. The polling test relies
// on this, because its first reads may come before the background write has created the file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask keeps the permission bits and drops the file type, so a result compares directly with
// 0600 or 0700. A failed stat is a non-fatal failure here, and the zeroed struct then yields mode
// 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Must run after the last write to the file, since writing would move the modification time
// forward again. The ASSERT inside leaves this helper on failure, not the calling test.
void set_age(const fs::path& p, std::chrono::system_clock::time_point now, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::to_time_t(now - age);
  utimbuf times{t, t};
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// With no identity and a default outcome the session and token fields stay unset, and the
// fingerprint is computed from the request itself. All 20 messages are counted but 16 digests are
// kept, so the two sizes may differ in a long conversation.
TEST(SessionObservation, RecordForARefusedRequestWithoutSession) {
  const auto o =
      so::build_observation(http::HeaderMap{}, std::nullopt, request_with_messages(20), so::ObservedOutcome{});
  EXPECT_EQ(o.message_count, 20u);
  EXPECT_EQ(o.message_prefix_digests.size(), 16u);
  EXPECT_FALSE(o.session_id_raw || o.id_scope || o.id_source || o.input_tokens);
  EXPECT_EQ(o.backend, "");
  EXPECT_EQ(o.real_model, "");
  EXPECT_EQ(o.conversation_fingerprint, prompt::conversation_fingerprint(request_with_messages(20)));
  EXPECT_EQ(o.client_label, "an agentic coding tool");

  const auto empty = so::build_observation(http::HeaderMap{}, std::nullopt, request_with_messages(0), {});
  EXPECT_EQ(empty.message_count, 0u);
  EXPECT_TRUE(empty.message_prefix_digests.empty());
}

// Fields that vary between runs are overwritten so that the whole JSON text can be compared. That
// one comparison fixes member names, their order and the number format together.
TEST(SessionObservation, DispatchedStreamCarriesItsOutcomeAndWritesMembersInOrder) {
  http::HeaderMap h;
  h.add("x-claude-code-session-id", "sess-1");
  const auto id = sessions::session_identity(h);
  so::ObservedOutcome outcome{"llama_cpp", "qwen3-coder", "feedbeef", 1234};
  // Here the outcome brings its own fingerprint, so "feedbeef" is written instead of one computed
  // from the messages.
  auto o = so::build_observation(h, id, request_with_messages(1), outcome);
  o.launch_id = "L";
  o.seq = 7;
  o.ts_ms = 18'446'744'073'709'551'615ull;
  o.invariant_prefix_fingerprint = 9'007'199'254'740'993ull;  // above 2^53: written exactly
  o.message_prefix_digests = {1, 2};
  EXPECT_EQ(json::to_string(o),
            R"({"schema":5,"launch_id":"L","seq":7,"ts_ms":18446744073709551615,"session_id_raw":"sess-1",)"
            R"("id_scope":"session","id_source":"claude-code-header","conversation_fingerprint":"feedbeef",)"
            R"("invariant_prefix_fingerprint":9007199254740993,"backend":"llama_cpp","real_model":"qwen3-coder",)"
            R"("client_label":"an agentic coding tool","input_tokens":1234,"output_tokens":0,"in_flight":false,)"
            R"("message_count":1,"message_prefix_digests":[1,2]})");
}

// Sizes include the newline added to each line, so nine characters cost 10 bytes. A total equal to
// the limit stays in the file; anything beyond it moves the file to ".1" before the line is
// written.
TEST(SessionObservation, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  TempDir dir;
  const fs::path file = dir.path / "session-x.jsonl";
  {
    so::RotatingAppender appender(file, 20);
    appender.append({std::string(9, 'a')});  // 10 bytes
    appender.append({std::string(9, 'b')});  // 20 bytes exactly: appended
    EXPECT_EQ(read_file(file), std::string(9, 'a') + "\n" + std::string(9, 'b') + "\n");
    EXPECT_FALSE(fs::exists(file.string() + ".1"));
    appender.append({"c"});  // 22 > 20: rotate first
    EXPECT_EQ(read_file(file), "c\n");
    EXPECT_EQ(read_file(file.string() + ".1"), std::string(9, 'a') + "\n" + std::string(9, 'b') + "\n");
    EXPECT_EQ(mode_of(file), 0600u);
    // With 2 bytes in the file, 2 + 21 passes 20, so "c" is rotated out. The new line is over the
    // limit by itself, yet it is written whole to the fresh file, as the later check of ".1"
    // shows.
    appender.append({std::string(20, 'd')});  // replaces the older ".1"
    EXPECT_EQ(read_file(file.string() + ".1"), "c\n");
  }
  // One batch rotates between its lines exactly where single appends would, and a new appender continues
  // from the size the file already has.
  fs::remove(file.string() + ".1");
  // The file still holds the 21 bytes of "d", so this appender has to start counting at 21.
  // Counting from 0, it would join the next lines to the old content.
  so::RotatingAppender again(file, 20);
  again.append({"ee", "ffffffff", "g"});  // 21 + 3 + 9 = 33 > 20 at once: rotate, then 3 + 9 + 2 = 14
  EXPECT_EQ(read_file(file.string() + ".1"), std::string(20, 'd') + "\n");
  EXPECT_EQ(read_file(file), "ee\nffffffff\ng\n");
  again.append({"hhhhh", "i"});  // 14 + 6 = 20 stays, then 22 rotates
  EXPECT_EQ(read_file(file.string() + ".1"), "ee\nffffffff\ng\nhhhhh\n");
  EXPECT_EQ(read_file(file), "i\n");
}

// On POSIX an open descriptor outlives the removed name, so an appender that kept using it would
// write where no reader could find the line. needs_directory() therefore turns true again once the
// file has gone from its path.
TEST(SessionObservation, AppenderReopensAFileRemovedUnderIt) {
  TempDir dir;
  const fs::path file = dir.path / "session-x.jsonl";
  so::RotatingAppender appender(file, 1000);
  EXPECT_TRUE(appender.needs_directory());
  appender.append({"one"});
  EXPECT_FALSE(appender.needs_directory());
  fs::remove(file);  // what reclaiming disk space does
  EXPECT_TRUE(appender.needs_directory());
  appender.append({"two"});
  EXPECT_EQ(read_file(file), "two\n");
}

// A writer whose drain job runs only when the test runs `pool`.
struct WriterUnderTest {
  explicit WriterUnderTest(const fs::path& data, std::size_t bound = 2048) {
    writer = so::ObservationWriter::create({.app_data_dir = data,
                                            .clock = clock,
                                            .log = log,
                                            .executor = pool.get_executor(),
                                            .max_queued_lines = bound,
                                            .drop_report_interval = std::chrono::seconds(60)});
  }
  // Reads the current file for this process's launch id, so a second instance given the same
  // directory sees the same lines. A last piece without a newline is left out, since it would be
  // an unfinished line.
  std::vector<std::string> lines(const fs::path& data) {
    const std::string text = read_file(data / "session-observations" / ("session-" + so::launch_id() + ".jsonl"));
    std::vector<std::string> out;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      out.push_back(text.substr(at, end - at));
    return out;
  }
  std::vector<std::string> drop_reports() {
    std::vector<std::string> out;
    for (const auto& e : log->list())
      if (e.summary.find("dropped") != std::string::npos) out.push_back(e.status + " " + e.summary);
    return out;
  }
  // Declared first, so destroyed last: a drain job still waiting in the pool outlives the writer
  // member and can hold the final reference to the writer.
  boost::asio::io_context pool;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<log::LogStore> log = std::make_shared<log::LogStore>(clock);
  std::shared_ptr<so::ObservationWriter> writer;
};

// Nothing is written until the pool runs, so all five lines are queued when the drain job starts.
// run() returns the number of handlers executed, so a result of 1 proves that the submissions
// share a job instead of posting one each.
TEST(SessionObservation, WriterBatchesQueuedLinesInOrderOfTheirNumbers) {
  TempDir dir;
  WriterUnderTest w(dir.path);
  for (int i = 0; i < 5; ++i) w.writer->submit(so::build_observation({}, std::nullopt, request_with_messages(1), {}));
  EXPECT_EQ(w.writer->queued_lines(), 5u);
  EXPECT_EQ(w.pool.run(), 1u);  // one drain job for the five
  const auto lines = w.lines(dir.path);
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ((*json::parse(lines[i]))["seq"].get<std::uint64_t>(), i) << lines[i];
  }
  EXPECT_EQ(w.writer->queued_lines(), 0u);
}

// The pool is not run here. Leaving the inner scope destroys it together with the waiting drain
// job, whose reference to the writer is the last one, so the queued lines must be written while
// the writer is destroyed.
TEST(SessionObservation, LinesStillGatheringWhenThePoolGoesAreWrittenByTheLastOwner) {
  TempDir dir;
  {
    WriterUnderTest w(dir.path);
    for (int i = 0; i < 3; ++i) w.writer->submit(so::build_observation({}, std::nullopt, request_with_messages(1), {}));
    w.writer.reset();  // the drain job still waiting in the pool holds the writer
  }
  WriterUnderTest reader(dir.path);
  EXPECT_EQ(reader.lines(dir.path).size(), 3u);
}

// Nothing drains the queue during the burst, so the first 100 submissions fill it and 900 are
// dropped. One drop is told at once and 899 are held back, so the two reports together account for
// all 900.
TEST(SessionObservation, BurstPastTheBoundDropsCountsAndReportsOnceAnInterval) {
  TempDir dir;
  WriterUnderTest w(dir.path, 100);
  const auto request = request_with_messages(3);
  for (int i = 0; i < 1000; ++i) w.writer->submit(so::build_observation({}, std::nullopt, request, {}));
  EXPECT_EQ(w.writer->queued_lines(), 100u);
  EXPECT_LT(w.writer->queued_bytes(), 100u * 1024);
  EXPECT_EQ(w.writer->dropped_total(), 900u);
  // The first drop is reported at once; the rest wait for the interval.
  EXPECT_EQ(w.drop_reports(), std::vector<std::string>{"warn Session observations: 1 line dropped because the "
                                                       "writer fell behind"});

  w.pool.run();
  EXPECT_EQ(w.lines(dir.path).size(), 100u);
  EXPECT_EQ(w.writer->queued_lines(), 0u);
  EXPECT_EQ(w.writer->queued_bytes(), 0u);
  EXPECT_EQ(w.drop_reports().size(), 1u);

  // Past the interval the next drain reports the 899 still untold, in one line.
  w.clock->advance(std::chrono::seconds(60));
  w.writer->submit(so::build_observation({}, std::nullopt, request, {}));
  // An io_context that ran out of work is stopped, and run() would return at once without
  // restart().
  w.pool.restart();
  w.pool.run();
  const auto reports = w.drop_reports();
  ASSERT_EQ(reports.size(), 2u);
  // The log lists the newest entry first, so the later report is at index 0.
  EXPECT_EQ(reports[0], "warn Session observations: 899 lines dropped because the writer fell behind");
  EXPECT_EQ(w.lines(dir.path).size(), 101u);
  const auto seqs_seen = (*json::parse(w.lines(dir.path).back()))["seq"].get<std::uint64_t>();
  EXPECT_EQ(seqs_seen, 100u);  // dropped records took no number
}

// Eight threads submit 50 records each, and the 400 stay well below the default bound of 2048, so
// no drop can excuse a missing line.
TEST(SessionObservation, ConcurrentSubmissionsLoseNoLine) {
  TempDir dir;
  WriterUnderTest w(dir.path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&w] {
      for (int i = 0; i < 50; ++i)
        w.writer->submit(so::build_observation({}, std::nullopt, request_with_messages(2), {}));
    });
  }
  // run() returns whenever the pool has no work, possibly before the first submission. The restart
  // and second run after the joins pick up what this thread left in the queue.
  std::thread drainer([&w] { w.pool.run(); });  // drains while the threads submit
  for (auto& th : threads) th.join();
  drainer.join();
  w.pool.restart();
  w.pool.run();
  std::vector<std::uint64_t> seqs;
  for (const auto& line : w.lines(dir.path)) seqs.push_back((*json::parse(line))["seq"].get<std::uint64_t>());
  // After sorting, the values must be exactly 0 to 399, which rules out both a lost number and one
  // given twice.
  std::sort(seqs.begin(), seqs.end());
  ASSERT_EQ(seqs.size(), 400u);
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
}

TEST(SessionObservation, SweepRemovesOldSurplusAndRotatedFiles) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  // The temporary stream closes at the end of its statement, so the content is written before
  // set_age runs; a later flush would reset the age. The files start at 0644 so that the sweep's
  // change to 0600 can be seen.
  auto make = [&](const std::string& name, std::size_t size, std::chrono::seconds age) {
    const fs::path p = dir.path / name;
    std::ofstream(p) << std::string(size, 'x');
    ::chmod(p.c_str(), 0644);
    set_age(p, now, age);
    return p;
  };
  const auto old_current = make("session-old.jsonl", 10, std::chrono::seconds(1'209'601));
  const auto old_rotated = make("session-old.jsonl.1", 10, std::chrono::seconds(1'209'601));
  const auto fresh = make("session-new.jsonl", 10, std::chrono::seconds(10));
  // Older than the age limit too, but its extension isn't in the list, so the sweep must leave it.
  const auto other = make("notes.txt", 10, std::chrono::seconds(2'000'000));
  std::vector<fs::path> many;
  for (int i = 0; i < 3; ++i) many.push_back(make(fmt::format("s{}.jsonl", i), 10, std::chrono::seconds(100 + i)));

  // Age removes two files, being one second past 1,209,600. Four of 10 bytes remain, aged 10, 100,
  // 101 and 102 seconds, and the count of 3 costs the last of them. Their 40 bytes are far below
  // 1,000, so size plays no part.
  so::enforce_retention_by_extension(dir.path, {"jsonl", "1"}, 3, 1'000, std::chrono::seconds(1'209'600), now);
  EXPECT_FALSE(fs::exists(old_current));
  EXPECT_FALSE(fs::exists(old_rotated));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(many[2]));  // the oldest of the four left goes over the count of 3
  EXPECT_TRUE(fs::exists(many[0]));
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(mode_of(dir.path), 0700u);

  // Now the byte limit decides: going from the newest, 10 bytes fit into 15 and the next file
  // would make 20.
  so::enforce_retention_by_extension(dir.path, {"jsonl", "1"}, 60, 15, std::chrono::seconds(1'209'600), now);
  EXPECT_TRUE(fs::exists(fresh));  // the newest 10 bytes stay within 15
  EXPECT_FALSE(fs::exists(many[0]));
  // A missing directory must be no error; this check passes if the call returns without throwing.
  so::enforce_retention_by_extension(dir.path / "missing", {"jsonl"}, 1, 1, std::chrono::seconds(1), now);
}

TEST(SessionObservation, WriteTargetIsAPrivateDirectoryOrNothing) {
  TempDir dir;
  const fs::path data = dir.path / "a" / "b";  // parents missing too
  auto target = so::prepare_write_target_blocking(data);
  ASSERT_TRUE(target.ok()) << target.error();
  EXPECT_EQ(target->dir, data / "session-observations");
  EXPECT_EQ(target->file, data / "session-observations" / ("session-" + so::launch_id() + ".jsonl"));
  EXPECT_EQ(target->size, 0u);
  EXPECT_EQ(mode_of(target->dir), 0700u);
  std::ofstream(target->file) << "12345";
  // An existing file is kept and its present size is reported, where a target not yet written
  // reports 0.
  EXPECT_EQ(so::prepare_write_target_blocking(data)->size, 5u);

  // A file in the directory's place: no target, so nothing is appended and nothing is printed.
  const fs::path blocked = dir.path / "blocked";
  fs::create_directories(blocked);
  std::ofstream(blocked / "session-observations") << "x";
  EXPECT_FALSE(so::prepare_write_target_blocking(blocked).ok());
}

// A true answer also stores the time in last, so 1,000,900 is measured from 1,000,000 and is due
// at exactly 900. A time before last must count as not due; a plain unsigned subtraction would
// wrap to a huge interval.
TEST(SessionObservation, SweepIsDueEvery900Seconds) {
  std::uint64_t last = 0;
  EXPECT_TRUE(so::sweep_due(last, 1'000'000));
  EXPECT_FALSE(so::sweep_due(last, 1'000'001));
  EXPECT_FALSE(so::sweep_due(last, 999'000));  // the clock went backwards
  EXPECT_TRUE(so::sweep_due(last, 1'000'900));
  EXPECT_EQ(last, 1'000'900u);
}

TEST_F(GatewayFixture, ObservationIsWrittenInTheBackgroundWithPrivateModes) {
  http::HeaderMap h;
  h.add("user-agent", "claude-cli/2.0");
  spawn_session_observation(ctx(), h, std::nullopt, request_with_messages(2), {});
  spawn_session_observation(ctx(), h, std::nullopt, request_with_messages(3), {});
  const fs::path dir = dir_.path / "data" / "session-observations";
  const fs::path file = dir / ("session-" + so::launch_id() + ".jsonl");
  std::string text;
  // Both lines must be complete, so the wait counts newlines instead of checking that the file
  // exists.
  wait_until(
      [&] {
        text = read_file(file);
        return std::count(text.begin(), text.end(), '\n') == 2;
      },
      std::chrono::seconds(5));
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.rfind(R"({"schema":5,"launch_id":")" + so::launch_id() + R"(","seq":)", 0), 0u);
  // The x delimiter is needed because the text contains )", which would end a plain raw string
  // early.
  EXPECT_NE(text.find(R"x("client_label":"Claude Code (an agentic coding CLI)")x"), std::string::npos);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
}

}  // namespace
}  // namespace zv::testing
