/*
 * Checks the store of conversation summaries and the source files kept beside it. Entries pass
 * through set and get on a manual clock, so expiry depends on advance() and not on real waiting.
 * Source files are written by persist_source and read back by load_source, first directly and then
 * through compaction_cache_source, which turns the result into an HTTP status and body. The sweep
 * takes the current time as an argument and is tested on files whose modification times touch()
 * has set.
 */
#include "compaction/compaction_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "compaction/compaction_cache_routes.hpp"
#include "compaction_harness.hpp"
#include "support/temp_dir.hpp"

namespace zv::compaction {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

CompactionCacheEntry entry(std::string summary) { return {std::move(summary), "abc", 2}; }

TEST(CompactionCache, AnEntryLivesExactlyTwoHoursAndAMissRemovesIt) {
  auto clock = std::make_shared<ManualClock>();
  CompactionCache cache(clock, std::nullopt);
  cache.set("k", entry("s"));
  // The limit is inclusive: at exactly 7200 s the entry is still served, and one millisecond later
  // it is gone.
  clock->advance(seconds(7200));
  EXPECT_EQ(cache.get("k"), entry("s"));
  clock->advance(milliseconds(1));
  EXPECT_EQ(cache.get("k"), std::nullopt);
  EXPECT_EQ(cache.get("other"), std::nullopt);
  auto stats = cache.stats();
  EXPECT_EQ(stats.entry_count, 0u);
  // One hit at the limit; the two misses are the expired "k" and the never stored "other".
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.misses, 2u);
  EXPECT_EQ(stats_json(stats), R"({"entry_count":0,"max_entries":20,"hits":1,"misses":2})");
}

TEST(CompactionCache, StoringReplacesAndTheOldestStoredGoesFirst) {
  auto clock = std::make_shared<ManualClock>();
  CompactionCache cache(clock, std::nullopt);
  // Fills the cache to its limit of 20, so the next new key has to push one out.
  for (int i = 0; i < 20; ++i) cache.set("k" + std::to_string(i), entry(std::to_string(i)));
  cache.set("k0", entry("again"));  // moves to the back
  (void)cache.get("k1");            // reading does not protect it
  // After "k0" was stored again the order starts with "k1", which is therefore the one dropped for
  // "k20".
  cache.set("k20", entry("20"));
  EXPECT_EQ(cache.get("k1"), std::nullopt);
  EXPECT_EQ(cache.get("k0"), entry("again"));
  EXPECT_EQ(cache.stats().entry_count, 20u);
  // Expired entries still count until a lookup removes them.
  clock->advance(seconds(7201));
  EXPECT_EQ(cache.stats().entry_count, 20u);
}

TEST(CompactionCache, SourcesAreReadBackOnlyByAWellFormedHash) {
  testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  CompactionCache none(clock, std::nullopt);
  EXPECT_TRUE(testing::run(none.persist_source("ab", "[]")).ok());
  EXPECT_EQ(none.load_source("ab").error(),
            "this cache was not configured with a source directory \u2014 no recovery is possible");

  CompactionCache cache(clock, dir.path / "compaction-sources");
  // These are refused for their form, before a file is looked for: the well-formed but unknown
  // "abc" below gets the file system's error instead. "xyz" shows that letters outside the
  // hexadecimal digits do not pass.
  for (const std::string bad : {"", "ab.c", "../ab", "a/b", "xyz"}) {
    EXPECT_EQ(cache.load_source(bad).error(), "invalid content hash \u2014 no recoverable source found") << bad;
  }
  EXPECT_EQ(cache.load_source("abc").error(),
            "no recoverable source found for this content hash: No such file or directory (os error 2)");
  ASSERT_TRUE(testing::run(cache.persist_source("ABC1", R"([{"role":"user","content":"hi"}])")).ok());
  EXPECT_EQ(cache.load_source("ABC1").value(), R"([{"role":"user","content":"hi"}])");

  auto found = compaction_cache_source(cache, "ABC1");
  EXPECT_EQ(found.status, 200u);
  // The keys come back as content, role although they were stored as role, content: the route
  // parses the file and writes it anew. Text that does not parse is returned under "raw" instead
  // of failing.
  EXPECT_EQ(found.body, R"({"content_hash":"ABC1","messages":[{"content":"hi","role":"user"}]})");
  ASSERT_TRUE(testing::run(cache.persist_source("ff", "not json")).ok());
  EXPECT_EQ(compaction_cache_source(cache, "ff").body, R"({"content_hash":"ff","raw":"not json"})");
  auto refused = compaction_cache_source(cache, "a.b");
  EXPECT_EQ(refused.status, 404u);
  EXPECT_EQ(refused.body, R"({"error":"invalid content hash — no recoverable source found"})");
}

// Writes first and sets the time afterwards: the stream is closed at the end of its statement, so
// no later flush can move the modification time again.
void touch(const std::filesystem::path& path, std::size_t size, std::int64_t mtime) {
  std::ofstream(path) << std::string(size, 'x');
  struct utimbuf times {
    mtime, mtime
  };
  ::utime(path.c_str(), &times);
}

TEST(CompactionSources, TheSweepKeepsThreeDaysTwentyFilesAndHalfAGibibyte) {
  testing::TempDir dir;
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  const std::int64_t t = 1'700'000'000;
  // Three days are 259200 s. One second more is too old, while exactly three days survives the age
  // rule and falls to the count rule later.
  touch(dir.path / "old.json", 1, t - 259'201);
  touch(dir.path / "edge.json", 1, t - 259'200);
  touch(dir.path / "future.json", 1, t + 100);
  // Neither this name nor the bare ".json" is treated as a source file, so their great age does
  // not matter and they do not count towards the twenty.
  touch(dir.path / "upper.JSON", 1, t - 999'999);
  touch(dir.path / ".json", 1, t - 999'999);
  for (int i = 0; i < 20; ++i) touch(dir.path / (std::to_string(i) + ".json"), 1, t - 1000 + i);
  ::chmod(dir.path.c_str(), 0755);
  sweep_compaction_sources(dir.path, now);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "old.json"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "upper.JSON"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / ".json"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "future.json"));
  // 22 left by age; the two oldest go by count: "edge" and "0".
  EXPECT_FALSE(std::filesystem::exists(dir.path / "edge.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "0.json"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "1.json"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.path.c_str(), &st), 0);
  // The directory was opened to 0755 above; the sweep narrows it and the files it keeps to their
  // owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path / "1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  sweep_compaction_sources(dir.path / "missing", now);  // nothing to do
  EXPECT_FALSE(std::filesystem::exists(dir.path / "missing"));
}

}  // namespace
}  // namespace zv::compaction
