/*
 * Runs a single-file download against a loopback hub and checks what it asks for, what lands on
 * disk and what it says when it fails. The fixture owns the hub, a temp directory, the cancel flag
 * and the list of progress counts. A test puts a file on the hub, may queue faults or plant a
 * partial file with its validator, then calls run() and compares the disk, the recorded requests
 * and the error text. The tables reuse one fixture for several cases, so a pass removes the
 * earlier partial file before it begins. Two closing tests cover header parsing and size lookup.
 */
#include "llama_provision/hub_transfer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "support/stand_in_hub.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "test_files.hpp"

namespace zv::llama_provision {
namespace {

namespace fs = std::filesystem;
using testing::HubFault;

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// caller starts a transfer that reads it.
void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class Transfer : public ::testing::Test {
 protected:
  testing::StandInHub hub;
  testing::TempDir dir;
  const std::string path = "/org/repo/resolve/main/model.gguf";
  const std::string body = file_bytes(3'000'000);
  std::string url() const { return hub.base_url() + path; }
  fs::path dest() const { return dir.path / "model.gguf"; }
  // Byte counts in the order the callback received them. The first shows where writing began:
  // 1,000,000 for a resume that kept that many bytes, 0 for a restart.
  std::vector<std::uint64_t> progress;
  // Successive runs in a test share this flag, and it stays set once raised, so it has to be
  // lowered before another run.
  CancelFlagRef cancel = std::make_shared<std::atomic<bool>>(false);

  // Clears the counts first so that front() and back() belong to this run alone. When a test calls
  // this on another thread, progress may be read only after that run's future is ready.
  Result<TransferOutcome> run(TransferSettings settings = {}) {
    progress.clear();
    return download_one_file(
        url(), dest(), cancel, [this](std::uint64_t n) { progress.push_back(n); }, settings);
  }
};

TEST_F(Transfer, FreshTransferLandsTheFileWithItsDigestAndLeavesNoCompanions) {
  hub.put_file(path, body);
  auto out = run({.compute_sha256 = true});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(read_file(dest()), body);
  EXPECT_EQ(out->sha256, sha256_hex(body));
  EXPECT_FALSE(fs::exists(partial_path(dest())));
  EXPECT_FALSE(fs::exists(partial_validator_path(dest())));
  ASSERT_EQ(hub.requests_for(path).size(), 1u);
  EXPECT_EQ(hub.requests_for(path)[0].header("range"), "");
  EXPECT_EQ(progress.front(), 0u);
  EXPECT_EQ(progress.back(), body.size());
}

// The resume table: what is on disk before, what the hub does, what is asked for and what lands.
TEST_F(Transfer, ResumeStateMachine) {
  struct Case {
    const char* name;
    std::size_t partial;                   // bytes of the partial file before
    // nullopt writes no validator file at all, which is a different start from a file that holds
    // only blanks.
    std::optional<std::string> validator;  // the stored validator before
    std::vector<HubFault> faults;
    std::string range;     // the first GET's Range header
    std::string if_range;  // the first GET's If-Range header
    std::uint64_t first_progress;
    std::size_t gets;
  };
  const std::uint64_t n = 1'000'000;
  // The stored validator is trimmed before it is sent, and a blank one counts as none. With
  // 3,000,005 bytes on disk the first GET asks from 3000005, past the end of the 3,000,000-byte
  // body, gets a 416, and the second GET asks for the whole file. In the cut case the first GET
  // has no range and brings 1,234,567 bytes, so the second asks from there.
  const Case cases[] = {
      {"206 appends", n, "  \"v1\"\n", {}, "bytes=1000000-", "\"v1\"", n, 1},
      {"blank validator sends no If-Range", n, "   ", {}, "bytes=1000000-", "", n, 1},
      {"changed validator restarts from zero", n, "\"old\"", {}, "bytes=1000000-", "\"old\"", 0, 1},
      {"a 200 to a range restarts from zero",
       n,
       "\"v1\"",
       {{HubFault::Kind::ignore_range}},
       "bytes=1000000-",
       "\"v1\"",
       0,
       1},
      {"416 drops the partial and retries without a range",
       body.size() + 5,
       "\"v1\"",
       {},
       "bytes=3000005-",
       "\"v1\"",
       0,
       2},
      {"a cut body resumes from what arrived",
       0,
       std::nullopt,
       {{HubFault::Kind::cut_after, 0, 1'234'567}},
       "",
       "",
       0,
       2},
  };
  for (const auto& c : cases) {
    fs::remove(dest());
    fs::remove(partial_path(dest()));
    fs::remove(partial_validator_path(dest()));
    hub.put_file(path, body);
    // A prefix of the file (padded past its end); the restarting cases would expose any byte kept from it.
    if (c.partial > 0) {
      write_file(partial_path(dest()), c.partial <= body.size() ? body.substr(0, c.partial)
                                                                : body + std::string(c.partial - body.size(), 'x'));
    }
    if (c.validator) write_file(partial_validator_path(dest()), *c.validator);
    for (const auto& f : c.faults) hub.push_fault(path, f);
    // The hub's request record grows over the whole table, so this count marks where the case's
    // own GETs begin.
    const auto before = hub.requests_for(path).size();
    auto out = run({.compute_sha256 = true});
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(read_file(dest()), body) << c.name;
    // After a resume the digest still has to cover the whole file, the bytes that were already on
    // disk as well as the new ones.
    EXPECT_EQ(out->sha256, sha256_hex(body)) << c.name;
    const auto gets = hub.requests_for(path);
    ASSERT_EQ(gets.size() - before, c.gets) << c.name;
    EXPECT_EQ(gets[before].header("range"), c.range) << c.name;
    EXPECT_EQ(gets[before].header("if-range"), c.if_range) << c.name;
    EXPECT_EQ(progress.front(), c.first_progress) << c.name;
    EXPECT_EQ(progress.back(), body.size()) << c.name;
    // This case starts with no validator on disk, so the "v1" in the second GET must have been
    // kept from the first answer.
    if (std::string(c.name).starts_with("a cut")) {
      EXPECT_EQ(gets.back().header("range"), "bytes=1234567-");
      EXPECT_EQ(gets.back().header("if-range"), "\"v1\"");
    }
    EXPECT_FALSE(fs::exists(partial_validator_path(dest()))) << c.name;
  }
}

TEST_F(Transfer, FailuresKeepThePartialAndSayWhatHappened) {
  struct Case {
    const char* name;
    std::vector<HubFault> faults;
    std::size_t partial;
    std::string expected_prefix;
    std::size_t partial_after;
  };
  // A 503 leaves the 1000 bytes alone. A 416 drops them and tries again, so it takes two to fail,
  // with nothing left. One cut is resumed and the second ends the run: 500,000 bytes from each
  // answer add up to 1,000,000. A 206 that starts at byte 999 instead of 1000 is refused before
  // anything is appended, since it would shift the rest of the file.
  const Case cases[] = {
      {"5xx",
       {{HubFault::Kind::status, 503}},
       1000,
       "Hugging Face returned 503 Service Unavailable for " + url(),
       1000},
      {"416 twice",
       {{HubFault::Kind::status, 416}, {HubFault::Kind::status, 416}},
       1000,
       "Hugging Face returned 416 Range Not Satisfiable for " + url(),
       0},
      {"cut twice",
       {{HubFault::Kind::cut_after, 0, 500'000}, {HubFault::Kind::cut_after, 0, 500'000}},
       0,
       "download of " + url() + " failed mid-transfer: ",
       1'000'000},
      {"206 from another offset",
       {{HubFault::Kind::wrong_range_start}},
       1000,
       "download of " + url() +
           " got a partial answer for other bytes than asked for (asked from byte 1000, got "
           "Content-Range bytes 999-2999999/3000000) \u2014 kept the partial file; try Set up again",
       1000},
  };
  for (const auto& c : cases) {
    fs::remove(dest());
    fs::remove(partial_path(dest()));
    hub.put_file(path, body);
    if (c.partial > 0) write_file(partial_path(dest()), body.substr(0, c.partial));
    for (const auto& f : c.faults) hub.push_fault(path, f);
    auto out = run();
    ASSERT_FALSE(out) << c.name;
    // Only the opening of the sentence is compared, because the cause that follows "failed
    // mid-transfer: " is not fixed by the table.
    EXPECT_EQ(out.error().substr(0, c.expected_prefix.size()), c.expected_prefix) << c.name << ": " << out.error();
    EXPECT_FALSE(fs::exists(dest())) << c.name;
    std::error_code ec;
    const auto kept = fs::file_size(partial_path(dest()), ec);
    // A missing partial file sets ec and counts as 0, so the "416 twice" case accepts either no
    // file or an empty one.
    EXPECT_EQ(ec ? 0 : kept, c.partial_after) << c.name;
  }
}

TEST_F(Transfer, AnUnreachableHubIsNamed) {
  // Port 1 on loopback normally has no listener, so the connection is refused without a hub. The
  // empty progress callback shows that a caller may leave it out.
  auto out = download_one_file("http://127.0.0.1:1/x/resolve/main/y.gguf", dest(), cancel, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().rfind("couldn't reach Hugging Face to download http://127.0.0.1:1/x/resolve/main/y.gguf: ", 0),
            0u)
      << out.error();
}

// A body that stops: the stall limit, the overall limit and the cancel flag each end it on the injected clock,
// keeping what arrived.
TEST_F(Transfer, StallsDeadlinesAndCancelEndABodyThatStopped) {
  struct Case {
    const char* name;
    std::chrono::seconds stall;
    std::chrono::seconds advance;
    bool cancel;
    std::string expected;
  };
  // Each row lets one cause act alone. The overall case sets the stall limit to 10 h and advances
  // 8 h, so only the overall limit can have passed; the cancel case doesn't move the clock at all.
  const Case cases[] = {
      {"stall", std::chrono::seconds(90), std::chrono::seconds(91), false,
       "download of " + url() + " stalled \u2014 no data received for 90s"},
      {"overall", std::chrono::seconds(10 * 3600), std::chrono::seconds(8 * 3600), false,
       "download of " + url() + " didn't finish within 8h \u2014 check your connection and try again"},
      {"cancel", std::chrono::seconds(90), std::chrono::seconds(0), true, "Setup was cancelled."},
  };
  // The hub is asked for a running total of stalls, so the passes wait for 1, 2 and 3.
  int stalls = 0;
  for (const auto& c : cases) {
    fs::remove(partial_path(dest()));
    hub.put_file(path, body);
    hub.push_fault(path, {HubFault::Kind::stall_after, 0, 700'000});
    cancel->store(false);
    auto clock = std::make_shared<ManualClock>();
    TransferSettings settings{.clock = clock, .stall = c.stall};
    auto running = std::async(std::launch::async, [&] { return run(settings); });
    // Whatever fails below, the transfer ends before its future is destroyed.
    struct EndTransfer {
      // Declared after the future, so it is destroyed first. A future from std::async blocks in
      // its destructor until the task ends, and without the raised flag an early return from an
      // ASSERT would hang there.
      CancelFlagRef flag;
      ~EndTransfer() { flag->store(true); }
    } end_transfer{cancel};
    ASSERT_TRUE(hub.wait_for_stalls(++stalls, 10'000)) << c.name;
    // The bytes before the stall are in the partial file once the client has written them.
    std::error_code ec;
    // On error file_size returns the largest possible value, which would pass the 700,000 check at
    // once, so a file that isn't there yet must read as 0.
    auto written = [&] {
      const auto size = fs::file_size(partial_path(dest()), ec);
      return ec ? 0 : size;
    };
    testing::wait_until([&] { return written() >= 700'000; }, std::chrono::seconds(10));
    // Moving the clock any earlier could end the transfer before all 700,000 bytes were written,
    // and the size check at the end counts on them.
    clock->advance(c.advance);
    if (c.cancel) cancel->store(true);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
    auto out = running.get();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.expected) << c.name;
    EXPECT_EQ(fs::file_size(partial_path(dest())), 700'000u) << c.name;
  }
}

TEST(HubHeaders, LinkedSizeAndStatusTexts) {
  EXPECT_EQ(parse_linked_size("123"), 123u);
  EXPECT_EQ(parse_linked_size("+0"), 0u);
  EXPECT_FALSE(parse_linked_size("+"));
  EXPECT_FALSE(parse_linked_size("-"));
  EXPECT_FALSE(parse_linked_size("-5"));
  // This is 2^64, one more than a 64-bit size can hold; it is refused rather than wrapped to 0.
  EXPECT_FALSE(parse_linked_size("18446744073709551616"));
  EXPECT_FALSE(parse_linked_size("12\x01"));
  // An empty reason is filled in from the status code, while a reason the server did send is kept
  // as it came.
  EXPECT_EQ(status_with_reason(416, ""), "416 Range Not Satisfiable");
  EXPECT_EQ(status_with_reason(502, "Upstream Gone"), "502 Upstream Gone");
  // A widely published digest. The transfer tests compute their expected digests with this same
  // function, so it needs one check against an outside value.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The linked size wins over the 3,000,000 bytes of the body when it parses, so "+42" gives 42.
// "lots" doesn't parse and falls back to the body size, and a path the hub doesn't have gives no
// size.
TEST_F(Transfer, HeadSizePrefersTheLinkedSize) {
  hub.put_file(path, body);
  EXPECT_EQ(head_file_size(url(), std::chrono::seconds(5)), body.size());
  hub.set_linked_size(path, "+42");
  EXPECT_EQ(head_file_size(url(), std::chrono::seconds(5)), 42u);
  hub.set_linked_size(path, "lots");
  EXPECT_EQ(head_file_size(url(), std::chrono::seconds(5)), body.size());
  EXPECT_FALSE(head_file_size(hub.base_url() + "/missing", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace zv::llama_provision
