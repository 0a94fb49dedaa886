// Reclaiming categories and leftover directories, and the cache caps with the DFlash2 writer lock held by
// another process.

#include "disk/disk_reclaim.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "disk/cache_caps.hpp"
#include "disk_test_support.hpp"
#include "support/temp_dir.hpp"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

// Each test works on a data directory of its own and has a second directory outside it, filled
// with files that no reclaim may touch. The helpers fill in the paths, so a test names just the
// category or the leftover.
class DiskReclaim : public ::testing::Test {
 protected:
  Result<std::uint64_t> reclaim(std::string_view key, bool mlx_up = false, const disk::ManifestReferences& refs = {}) {
    return disk::reclaim_category(data_, data_ / "python-env", key, refs, mlx_up);
  }
  Result<std::uint64_t> reclaim_orphan(std::string_view path, const disk::ManifestReferences& refs = {}) {
    return disk::reclaim_orphaned_dir(data_, data_ / "python-env", path, refs);
  }
  // A directory outside the data directory with a link to it planted in `where`.
  void plant_link(const fs::path& where) {
    // The parent is made first because `create_symlink` does not create missing directories.
    fs::create_directories(where.parent_path());
    fs::create_symlink(outside_.path, where);
    links_.push_back(where);
  }
  void expect_outside_intact() {
    EXPECT_TRUE(fs::exists(outside_.path / "precious.bin"));
    EXPECT_TRUE(fs::exists(outside_.path / "sub" / "precious.bin"));
  }
  void SetUp() override {
    // Sized at 1000 bytes, far above the other files, so following a link would show in the freed
    // count as well as in the missing files.
    write_file(outside_.path / "precious.bin", 1000);
    write_file(outside_.path / "sub" / "precious.bin", 1000);
  }
  TempDir dir_;
  TempDir outside_;
  // Built from `dir_.path`, so `dir_` has to stay declared above it: members are initialised in
  // the order of their declaration.
  fs::path data_ = dir_.path / "data";
  std::vector<fs::path> links_;
};

// The sizes make mix-ups visible: each category's freed count can be traced to its own files, as
// with 10 + 20 = 30 for the nested compaction sources. Of the two engine builds only `b9000`
// counts as stale (80), and the state backups free 100 and not 101, because the
// `unpersisted-warning` file is not a backup.
TEST_F(DiskReclaim, EachCategoryRemovesExactlyWhatItNames) {
  write_file(data_ / "compaction-sources" / "a.json", 10);
  write_file(data_ / "compaction-sources" / "sub" / "b.json", 20);
  write_file(data_ / "apc-cache" / "ns" / "c.bin", 30);
  write_file(data_ / "generated" / "d.png", 40);
  write_file(data_ / "session-observations" / "e.jsonl", 50);
  write_file(data_ / "kv-slots" / "slot.bin", 60);
  write_file(data_ / "llama-engine" / "b10276" / "llama-server", 70);
  write_file(data_ / "llama-engine" / "b9000" / "llama-server", 80);
  write_file(data_ / "zorvane-state.json", 90);
  write_file(data_ / "zorvane-state.json.corrupt-1", 100);
  write_file(data_ / "zorvane-state.json.unpersisted-warning", 1);
  write_file(data_ / "dflash-prefix-l2" / "f.safetensors", 110);
  write_file(data_ / "models" / std::string(disk::kRetiredDrafterDir) / "g.safetensors", 120);
  write_file(data_ / "logs" / "keep.log", 5);

  struct Case {
    std::string key;
    std::uint64_t freed;
  };
  for (const Case& c : {Case{"compaction_sources", 30}, Case{"apc_cache", 30}, Case{"generated", 40},
                        Case{"session_observations", 50}, Case{"kv_slots", 60}, Case{"llama_engine_stale", 80},
                        Case{"state_backups", 100}, Case{"dflash_prefix_l2", 110}, Case{"retired_drafter", 120}}) {
    auto freed = reclaim(c.key);
    ASSERT_TRUE(freed.ok()) << c.key << ": " << freed.error();
    EXPECT_EQ(*freed, c.freed) << c.key;
    // Reclaiming what is already gone is a success with 0 bytes, not an error.
    auto again = reclaim(c.key);
    ASSERT_TRUE(again.ok()) << c.key;
    EXPECT_EQ(*again, 0u) << c.key << " a second time";
  }
  // The categories differ in what they leave behind: here the emptied directory remains, while
  // `generated` goes as a whole.
  EXPECT_TRUE(fs::is_directory(data_ / "compaction-sources")) << "the directory itself stays";
  EXPECT_FALSE(fs::exists(data_ / "generated"));
  EXPECT_TRUE(fs::exists(data_ / "llama-engine" / "b10276" / "llama-server"));
  EXPECT_TRUE(fs::exists(data_ / "zorvane-state.json"));
  EXPECT_TRUE(fs::exists(data_ / "zorvane-state.json.unpersisted-warning"));
  EXPECT_TRUE(fs::exists(data_ / "logs" / "keep.log"));
}

TEST_F(DiskReclaim, RefusalsSayWhy) {
  struct Case {
    std::string key;
    bool mlx_up;
    std::string error;
  };
  write_file(data_ / "dflash-prefix-l2" / "f.safetensors", 10);
  disk::ManifestReferences owns_drafter;
  // Lists the retired drafter's directory as belonging to a catalog entry, which turns an
  // otherwise reclaimable category into a refusal. No such directory is on disk in this test, so
  // the refusal does not depend on finding one.
  owns_drafter.model_dirs.emplace_back(disk::kRetiredDrafterDir);
  // Keys are matched exactly, upper and lower case included. The last row names a valid category
  // but is refused for the running engine, and its file must still be there at the end.
  for (const Case& c :
       {Case{"logs", false, R"("logs" is not a reclaimable disk category.)"},
        Case{"model_weights", false, R"("model_weights" is not a reclaimable disk category.)"},
        Case{"APC_CACHE", false, R"("APC_CACHE" is not a reclaimable disk category.)"},
        Case{"dflash_prefix_l2", true, "DFlash2 is starting or running \u2014 stop that model, then reclaim it"}}) {
    auto out = reclaim(c.key, c.mlx_up);
    ASSERT_FALSE(out.ok()) << c.key;
    EXPECT_EQ(out.error(), c.error);
  }
  auto owned = reclaim("retired_drafter", false, owns_drafter);
  ASSERT_FALSE(owned.ok());
  EXPECT_EQ(owned.error(),
            "this drafter is declared by a fetched catalog entry, so it is in use \u2014 it cannot be reclaimed");
  EXPECT_TRUE(fs::exists(data_ / "dflash-prefix-l2" / "f.safetensors"));
}

TEST_F(DiskReclaim, APlantedLinkSurvivesEveryReclaimWithItsTarget) {
  // The links sit at different depths: inside a category, in place of a whole category directory
  // (`session-observations`, `kv-slots`), as an engine build and as a leftover model. Each is a
  // place where a recursive delete or size count could step through to the outside.
  for (const char* where : {"compaction-sources/link", "apc-cache/ns/link", "generated/link", "session-observations",
                            "kv-slots", "llama-engine/b9000", "dflash-prefix-l2/link", "models/leftover"}) {
    plant_link(data_ / where);
  }
  fs::create_symlink(outside_.path / "precious.bin", data_ / "zorvane-state.json.old");
  for (const char* key : {"compaction_sources", "apc_cache", "generated", "session_observations", "kv_slots",
                          "llama_engine_stale", "state_backups", "dflash_prefix_l2", "retired_drafter"}) {
    auto out = reclaim(key);
    ASSERT_TRUE(out.ok()) << key << ": " << out.error();
    // Zero, because the size of a link's target is not counted as freed.
    EXPECT_EQ(*out, 0u) << key;
    expect_outside_intact();
  }
  auto orphan = reclaim_orphan("models/leftover");
  ASSERT_TRUE(orphan.ok()) << orphan.error();
  EXPECT_EQ(*orphan, 0u);
  // `symlink_status` looks at the link itself; `exists` on the plain path would follow it and
  // answer for the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "models" / "leftover"))) << "the link itself goes";
  expect_outside_intact();
}

TEST_F(DiskReclaim, OnlyAListedLeftoverDirectoryIsRemoved) {
  write_file(data_ / "models" / "leftover" / "w.bin", 25);
  write_file(data_ / "models" / "qwen3.8-27b-q6-k-gguf" / "m.gguf", 7);
  write_file(data_ / "models" / "stray-file", 3);
  write_file(data_ / "python-env" / "mlx-qwen.new" / "bin" / "python", 4);
  write_file(data_ / "logs" / "mlx_provision_download_leftover_stderr.log", 2);
  const std::string not_recognized = "Not a recognized orphaned-directory path.";
  const std::string owned = "That directory belongs to a real catalog entry \u2014 use its own Delete button instead.";
  struct Case {
    std::string path;
    std::string error;
  };
  // The path with the null byte is built with its length of 17, as otherwise it would end after
  // the 15 characters of `models/leftover` and name the real leftover. `python-env/mlx-qwen.new`
  // and `models/stray-file` exist on disk and are still not recognized, while
  // `python-env/mlx-qwen` is refused as owned without existing.
  for (const Case& c :
       {Case{"models/", not_recognized}, Case{"models/.", not_recognized}, Case{"models/..", not_recognized},
        Case{"models/a/b", not_recognized}, Case{"models/a\\b", not_recognized},
        Case{std::string("models/leftover\0x", 17), not_recognized}, Case{"logs/leftover", not_recognized},
        Case{"/models/leftover", not_recognized}, Case{"models/stray-file", not_recognized},
        Case{"python-env/mlx-qwen.new", not_recognized}, Case{"models/qwen3.8-27b-q6-k-gguf", owned},
        Case{"python-env/mlx-qwen", owned}}) {
    auto out = reclaim_orphan(c.path);
    ASSERT_FALSE(out.ok()) << c.path;
    EXPECT_EQ(out.error(), c.error) << c.path;
  }
  EXPECT_TRUE(fs::exists(data_ / "models" / "stray-file"));
  EXPECT_TRUE(fs::exists(data_ / "models" / "qwen3.8-27b-q6-k-gguf" / "m.gguf"));

  auto freed = reclaim_orphan("models/leftover");
  ASSERT_TRUE(freed.ok()) << freed.error();
  // Just the 25 bytes in the directory are counted. The log file named after the leftover is
  // deleted along with it, but its 2 bytes are not added.
  EXPECT_EQ(*freed, 25u);
  EXPECT_FALSE(fs::exists(data_ / "models" / "leftover"));
  EXPECT_FALSE(fs::exists(data_ / "logs" / "mlx_provision_download_leftover_stderr.log"));
  auto gone = reclaim_orphan("models/leftover");
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, 0u);
}

// Holds the advisory lock on `file` through the `flock` command until destroyed.
class ForeignLock {
 public:
  // `flock` takes the lock and then starts the inner shell, which prints its process id; so
  // reading a number from the pipe means that the lock is held. `exec sleep` keeps that same id,
  // which lets the destructor end the sleeper. The single quotes leave `$$` to the inner shell,
  // and the 60 seconds limit how long a forgotten lock can last.
  explicit ForeignLock(const fs::path& file) {
    const std::string command = "exec flock '" + file.string() + "' sh -c 'echo $$; exec sleep 60'";
    pipe_ = ::popen(command.c_str(), "r");
    if (pipe_ != nullptr && std::fscanf(pipe_, "%d", &pid_) != 1) pid_ = 0;  // printed once the lock is held
  }
  ~ForeignLock() {
    // The guard matters because `kill` with 0 would signal the test's whole process group. The
    // kill comes before `pclose`, which waits for the command to end and would otherwise sit out
    // the rest of the sleep.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  bool holding() const { return pid_ > 0; }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
};

TEST_F(DiskReclaim, TheDflashCacheStepsBackWhileAnotherProcessHoldsItsLock) {
  const fs::path cache = data_ / "dflash-prefix-l2";
  write_file(cache / "old.safetensors", 100);
  write_file(cache / "part.tmp.safetensors", 5);
  {
    ForeignLock lock(cache / std::string(disk::kDflashLockName));
    ASSERT_TRUE(lock.holding());
    // The sweep has three outcomes: an empty optional when the lock is taken, an error, or the
    // number of bytes freed. With a cap of 0 everything would have to go, so the empty result
    // shows that the lock was respected.
    EXPECT_FALSE(disk::enforce_dflash_l2_cap(cache, 0).has_value()) << "the sweep skips";
    // `mlx_up` is false here, so the refusal comes from the lock alone.
    auto refused = reclaim("dflash_prefix_l2");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "DFlash2 is using this cache right now \u2014 stop that model, then reclaim it");
    EXPECT_TRUE(fs::exists(cache / "old.safetensors"));
  }
  auto swept = disk::enforce_dflash_l2_cap(cache, 0);
  ASSERT_TRUE(swept.has_value());
  ASSERT_TRUE(swept->ok()) << swept->error();
  // 100 for the finished file plus 5 for the unfinished one. The lock has been released at the end
  // of the block above, so this sweep can take it.
  EXPECT_EQ(**swept, 105u);
  EXPECT_TRUE(fs::exists(cache / std::string(disk::kDflashLockName))) << "the sweep keeps the lock file";
  EXPECT_FALSE(fs::exists(cache / "old.safetensors"));
}

TEST_F(DiskReclaim, UnfinishedWritesGoEvenUnderTheCap) {
  const fs::path cache = data_ / "dflash-prefix-l2";
  write_file(cache / "keep.safetensors", 100);
  write_file(cache / "part.tmp.safetensors", 5);
  auto swept = disk::enforce_dflash_l2_cap(cache, gib(1));
  ASSERT_TRUE(swept && swept->ok());
  // The 105 bytes are far below the cap of 1 GiB, so just the `.tmp` file is removed.
  EXPECT_EQ(**swept, 5u);
  EXPECT_TRUE(fs::exists(cache / "keep.safetensors"));
}

TEST_F(DiskReclaim, ThePrefixCacheSweepDeletesOldestFirstDownToItsCap) {
  const fs::path cache = data_ / "apc-cache";
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 4; ++i) {
    const fs::path file = cache / ("ns" + std::to_string(i % 2)) / ("f" + std::to_string(i));
    write_file(file, 100);
    // `f0` is ten hours old and `f3` seven, spread over two namespaces in turn. The oldest two
    // therefore lie in different directories, and a sweep that works through one namespace at a
    // time would delete the wrong pair.
    fs::last_write_time(file, now - std::chrono::hours(10 - i));
  }
  fs::create_directories(cache / "empty-ns");
  // Cap: min(base 60 GiB, (400 + 400) / 4 = 200): the two oldest files go.
  auto sweep = disk::enforce_apc_disk_cap(data_, gib(60), 400);
  ASSERT_TRUE(sweep.ok());
  // Bytes freed, then the cap that was applied. Of the 400 bytes, deleting `f0` and `f1` brings
  // the cache to exactly 200, where the sweep stops.
  EXPECT_EQ(*sweep, (disk::CapSweep{200, 200}));
  EXPECT_FALSE(fs::exists(cache / "ns0" / "f0"));
  EXPECT_FALSE(fs::exists(cache / "ns1" / "f1"));
  EXPECT_TRUE(fs::exists(cache / "ns0" / "f2"));
  EXPECT_FALSE(fs::exists(cache / "empty-ns"));

  std::optional<fs::file_time_type> stamp;
  auto first = disk::enforce_apc_disk_cap_if_changed(data_, gib(60), stamp);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(stamp.has_value()) << "the first call after start-up sweeps";
  // The two remaining files hold 200 bytes, well above this cap of 50, and yet nothing is freed:
  // the stamp from the first call decides whether to sweep, not a changed cap.
  auto unchanged = disk::enforce_apc_disk_cap_if_changed(data_, 50, stamp);
  EXPECT_EQ(*unchanged, (disk::CapSweep{0, 50})) << "nothing changed: no sweep";
  fs::create_directories(cache / "new-ns");
  fs::last_write_time(cache / "new-ns", now + std::chrono::hours(1));  // newer than any stamp seen so far
  auto changed = disk::enforce_apc_disk_cap_if_changed(data_, 50, stamp);
  // Removing one file would leave 100 bytes, still above 50, so both go.
  EXPECT_EQ(changed->freed_bytes, 200u) << "a new namespace directory makes the next call sweep";
  auto missing = disk::enforce_apc_disk_cap(dir_.path / "nowhere", gib(60), 400);
  // A missing cache directory counts as empty and is no error: the cap is (0 + 400) / 4 = 100.
  EXPECT_EQ(*missing, (disk::CapSweep{0, 100}));
}

}  // namespace
}  // namespace zv::testing
