// The KV slot directory: creation with private permissions, the age pass, the budget pass and its failures.
#include "engine/llama/slot_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace zv::engine::llama {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The temporary stream is destroyed at the end of its statement, which flushes and closes the
// file; only then is the time set, since a later write would replace it.
void make_file(const fs::path& path, std::size_t size, fs::file_time_type modified) {
  std::ofstream(path, std::ios::binary) << std::string(size, 's');
  fs::last_write_time(path, modified);
}

TEST(SlotFiles, PrepareCreatesAPrivateEmptyDirectory) {
  testing::TempDir dir;
  auto prepared = prepare_slot_save_dir(dir.path);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(prepared->dir, dir.path / "kv-slots");
  EXPECT_EQ(prepared->report, SlotBudgetReport{});
  struct stat st {};
  ASSERT_EQ(::stat(prepared->dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SlotFiles, BudgetFromExistingAndFreeSpace) {
  constexpr std::uint64_t GiB = 1ull << 30;
  // A quarter of existing plus free space, at most 20 GiB: 80 / 4 gives 20, and below, 4 / 4 gives
  // 1.
  EXPECT_EQ(slot_budget_bytes(30 * GiB, 50 * GiB), 20 * GiB);
  EXPECT_EQ(slot_budget_bytes(2 * GiB, 2 * GiB), 1 * GiB);
  EXPECT_EQ(slot_budget_bytes(2 * GiB, std::nullopt), 20 * GiB);
  // The sum would wrap round to 9 bytes here, so it has to saturate for the cap to come out.
  EXPECT_EQ(slot_budget_bytes(~0ull, 10), 20 * GiB);
}

TEST(SlotFiles, AgePassThenOldestFirstUntilWithinBudget) {
  testing::TempDir dir;
  // One instant serves the file times and the pass, so the file exactly at the age limit stays on
  // the boundary.
  const auto now = fs::file_time_type::clock::now();
  const auto max_age = std::chrono::seconds(kSlotFileMaxAgeSecs);
  make_file(dir.path / "expired", 10, now - max_age - 1s);
  make_file(dir.path / "exactly-14-days", 10, now - max_age);
  make_file(dir.path / "middle", 10, now - 10s);
  make_file(dir.path / "newest", 10, now - 1s);
  fs::create_directory(dir.path / "subdir");
  // Age takes only "expired"; the 30 bytes left exceed 20, so the oldest goes too. The
  // subdirectory is not counted.
  auto report = enforce_slot_save_budget(dir.path, 20, kSlotFileMaxAgeSecs, now);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(*report, (SlotBudgetReport{2, 20, 2, 20}));
  EXPECT_FALSE(fs::exists(dir.path / "expired"));
  EXPECT_FALSE(fs::exists(dir.path / "exactly-14-days"));  // the oldest one left goes to the budget
  EXPECT_TRUE(fs::exists(dir.path / "middle"));
  EXPECT_TRUE(fs::exists(dir.path / "subdir"));
}

TEST(SlotFiles, AFileThatCannotBeDeletedFailsTheWholeOperation) {
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes files in read-only directories";
  testing::TempDir dir;
  const auto slots = dir.path / "kv-slots";
  fs::create_directory(slots);
  make_file(slots / "old", 10, fs::file_time_type::clock::now() - 1h);
  // Deleting needs write permission on the directory, while listing it still works.
  fs::permissions(slots, fs::perms::owner_read | fs::perms::owner_exec);
  // The file is too young for the age pass, so the zero budget forces the deletion.
  auto report = enforce_slot_save_budget(slots, 0, kSlotFileMaxAgeSecs, fs::file_time_type::clock::now());
  // Restored before the assertions, which may return early, so the temporary directory can be
  // removed.
  fs::permissions(slots, fs::perms::owner_all);
  ASSERT_FALSE(report.ok());
  EXPECT_TRUE(report.error().starts_with("couldn't reclaim the KV-slot cache file at " + (slots / "old").string()));
}

}  // namespace
}  // namespace zv::engine::llama
