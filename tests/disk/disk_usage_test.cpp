// The disk report over temporary data directories: rows, caps, backups, engine builds, orphans, links, the
// entry cut-off.

#include "disk/disk_usage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/manifest_references.hpp"
#include "disk_test_support.hpp"
#include "support/temp_dir.hpp"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using disk::DiskCategory;
using disk::DiskUsageReport;

using P = std::pair<std::uint64_t, std::uint64_t>;

// Returns a pointer into r's own vector, valid only while the report lives, or nullptr when the
// report has no such row. The tests dereference it unchecked for keys that have to be present.
const DiskCategory* row(const DiskUsageReport& r, std::string_view key) {
  for (const auto& c : r.categories) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

class DiskReport : public ::testing::Test {
 protected:
  DiskUsageReport report(std::optional<std::uint64_t> free = std::nullopt, const disk::ManifestReferences& refs = {}) {
    return disk::compute_report(data_, data_ / "python-env", refs, free);
  }
  TempDir dir_;
  // Initialised from dir_, which therefore has to be declared first. The directory itself isn't
  // created here, so a test that writes no file creates it itself.
  fs::path data_ = dir_.path / "data";
};

TEST_F(DiskReport, AnEmptyDirectoryGivesTheTwelveRowsWithNothingToReclaimButGenerated) {
  fs::create_directories(data_);
  const DiskUsageReport r = report();
  std::vector<std::string> keys;
  for (const auto& c : r.categories) {
    keys.push_back(c.key);
    EXPECT_EQ(c.bytes, 0u) << c.key;
    EXPECT_EQ(c.reclaimable, c.key == "generated") << c.key;
  }
  // Order counts as well as presence. The retired drafter's row is not among the twelve here,
  // where its directory doesn't exist.
  EXPECT_EQ(keys, (std::vector<std::string>{"compaction_sources", "apc_cache", "kv_slots", "llama_engine_stale",
                                            "state_backups", "logs", "generated", "session_observations",
                                            "dflash_prefix_l2", "model_weights", "shared_assets", "engine_runtime"}));
  EXPECT_TRUE(r.orphaned.empty());
  const std::string json = disk::report_json(r);
  EXPECT_TRUE(json.starts_with(
      R"({"categories":[{"key":"compaction_sources","label":"Compaction recovery cache","bytes":0,"item_count":0,)"
      R"("cap_bytes":536870912,"reclaimable":false,"rebuildable":false,"detail":"Recently compacted-away messages, )"
      R"(kept for a few days so they can be recovered. Clearing loses that recovery window early."},)"
      R"({"key":"apc_cache","label":"MLX prefix cache","bytes":0,"item_count":0,"cap_bytes":64424509440,)"))
      << json;
  EXPECT_TRUE(json.ends_with(
      R"j({"key":"engine_runtime","label":"llama.cpp engine (in use)","bytes":0,"item_count":0,"cap_bytes":null,)j"
      R"j("reclaimable":false,"rebuildable":true,"detail":"The engine builds your models are pinned to. Older unused )j"
      R"j(versions appear separately and can be cleared."}],"orphaned":[],"total_bytes":0})j"))
      << json;
}

TEST_F(DiskReport, CapsFollowTheFreeSpace) {
  fs::create_directories(data_);
  struct Case {
    std::optional<std::uint64_t> free;
    std::uint64_t apc, kv, dflash;
  };
  // The values fit a quarter of the free space under a fixed ceiling: 100 GiB free gives apc_cache
  // 25 GiB, while kv_slots stops at 20; 400 GiB free would give 100, so apc_cache stops at 60.
  // With 3 GiB free a quarter is 768 MiB, which dflash_prefix_l2 turns into 0, whereas 4 GiB gives
  // it exactly 1 GiB. Unknown free space gives the ceilings.
  for (const Case& c : {Case{gib(100), 26'843'545'600ULL, gib(20), gib(20)}, Case{gib(400), gib(60), gib(20), gib(20)},
                        Case{gib(3), gib(3) / 4, gib(3) / 4, 0}, Case{gib(4), gib(1), gib(1), gib(1)},
                        Case{std::nullopt, gib(60), gib(20), gib(20)}}) {
    const DiskUsageReport r = report(c.free);
    EXPECT_EQ(row(r, "apc_cache")->cap_bytes, c.apc);
    EXPECT_EQ(row(r, "kv_slots")->cap_bytes, c.kv);
    EXPECT_EQ(row(r, "dflash_prefix_l2")->cap_bytes, c.dflash);
    EXPECT_EQ(row(r, "logs")->cap_bytes, std::nullopt);
    EXPECT_EQ(row(r, "session_observations")->cap_bytes, 67'108'864u);
  }
}

TEST_F(DiskReport, RowsCountWhatTheyName) {
  write_file(data_ / "zorvane-state.json", 100);
  write_file(data_ / "zorvane-state.json.unpersisted-warning", 5);
  write_file(data_ / ".zorvane-state.json.tmp", 7);
  write_file(data_ / "zorvane-state.json.corrupt-1712345678", 30);
  write_file(data_ / "zorvane-state.json.before-upgrade", 12);
  fs::create_directories(data_ / "zorvane-state.json.dir");
  write_file(data_ / "llama-engine" / "b10276" / "llama-server", 1000);
  write_file(data_ / "llama-engine" / "b9000" / "llama-server", 400);
  write_file(data_ / "apc-cache" / "ns1" / "a.safetensors", 64);
  write_file(data_ / "apc-cache" / "ns2" / "b.safetensors", 36);
  write_file(data_ / "logs" / "gateway.log", 9);
  write_file(data_ / "kv-slots" / "slot0.bin", 50);
  write_file(data_ / "generated" / "img.png", 3);
  write_file(data_ / "models" / "qwen3.8-27b-q6-k-gguf" / "model.gguf", 2000);
  write_file(data_ / "models" / "leftover-model" / "weights.bin", 500);
  write_file(data_ / "models" / "fetched-only" / "weights.bin", 70);
  write_file(data_ / "models" / std::string(disk::kRetiredDrafterDir) / "drafter.safetensors", 80);
  write_file(data_ / "python-env" / "mlx-qwen" / "bin" / "python", 10);
  write_file(data_ / "python-env" / "mlx-qwen.new" / "bin" / "python", 10);
  write_file(data_ / "python-env" / "mlx-qwen.old" / "bin" / "python", 10);
  write_file(data_ / "python-env" / "__pycache__" / "x.pyc", 10);
  write_file(data_ / "python-env" / "mlx-stray" / "bin" / "python", 11);
  write_file(data_ / "shared-assets" / "deadbeef" / "mmproj.gguf", 13);

  // An id in the first list claims the models directory of that name, so the 70 bytes of
  // fetched-only count as weights instead of an orphan.
  disk::ManifestReferences refs = disk::manifest_references({"fetched-only"}, {});
  const DiskUsageReport r = report(gib(100), refs);
  const auto bytes_and_items = [&](std::string_view key) {
    const DiskCategory* c = row(r, key);
    return P{c->bytes, c->item_count};
  };
  // 30 + 12 from the two suffixed copies. The live state file, the warning file, the dot-prefixed
  // temporary file and the directory with a matching name are left out.
  EXPECT_EQ(bytes_and_items("state_backups"), P(42, 2));
  // b9000 is the stale build; b10276 counts as in use although refs carries no engine tag.
  EXPECT_EQ(bytes_and_items("llama_engine_stale"), P(400, 1));
  EXPECT_EQ(bytes_and_items("engine_runtime"), P(1000, 0));
  EXPECT_EQ(bytes_and_items("apc_cache"), P(100, 2));
  EXPECT_EQ(bytes_and_items("logs"), P(9, 1));
  EXPECT_FALSE(row(r, "logs")->reclaimable);
  EXPECT_EQ(bytes_and_items("kv_slots"), P(50, 1));
  EXPECT_EQ(bytes_and_items("generated"), P(3, 1));
  EXPECT_EQ(bytes_and_items("retired_drafter"), P(80, 1));
  // 2000 + 70 + 80: the first model directory, fetched-only and the retired drafter. The 500 bytes
  // of leftover-model go to the orphans instead.
  EXPECT_EQ(bytes_and_items("model_weights"), P(2150, 0));
  // The one file under shared-assets lies in a directory no reference names, so its 13 bytes are
  // listed as an orphan and this row stays at zero.
  EXPECT_EQ(bytes_and_items("shared_assets"), P(0, 0));
  EXPECT_EQ(r.categories[9].key, "retired_drafter") << "it sits between the DFlash2 cache and the weights";

  // The exact comparison also shows what is not an orphan: mlx-qwen, its .new and .old siblings
  // and __pycache__ are absent from the list.
  EXPECT_EQ(r.orphaned,
            (std::vector<disk::OrphanedDir>{
                {"models/leftover-model", 500}, {"python-env/mlx-stray", 11}, {"shared-assets/deadbeef", 13}}));
  std::uint64_t sum = 0;
  for (const auto& c : r.categories) sum += c.bytes;
  // 524 is the orphans' share: 500 + 11 + 13.
  EXPECT_EQ(r.total_bytes, sum + 524);

  refs.model_dirs.emplace_back(disk::kRetiredDrafterDir);
  EXPECT_EQ(row(report(gib(100), refs), "retired_drafter"), nullptr) << "a fetched entry owns it again";
}

TEST_F(DiskReport, LinksAreNeverFollowed) {
  TempDir outside;
  write_file(outside.path / "huge.bin", 10'000);
  // Only this real file's 10 bytes may count; following either link would add the 10,000 from
  // outside.
  write_file(data_ / "apc-cache" / "ns" / "real.bin", 10);
  fs::create_symlink(outside.path / "huge.bin", data_ / "apc-cache" / "ns" / "link.bin");
  fs::create_symlink(outside.path, data_ / "apc-cache" / "dir-link");
  fs::create_directories(data_ / "models");
  fs::create_symlink(outside.path, data_ / "models" / "linked-model");
  // Here the category's root is itself a link, so not following has to hold for the start of a
  // walk as well as for entries inside it.
  fs::create_symlink(outside.path, data_ / "generated");

  const DiskUsageReport r = report();
  EXPECT_EQ(row(r, "apc_cache")->bytes, 10u);
  EXPECT_EQ(row(r, "generated")->bytes, 0u);
  // The link itself is reported as an orphan, at zero bytes because its target isn't measured.
  EXPECT_EQ(r.orphaned, (std::vector<disk::OrphanedDir>{{"models/linked-model", 0}}));
  EXPECT_EQ(disk::dir_size_and_count(data_ / "generated"), (disk::SizeAndCount{0, 0}));
}

TEST_F(DiskReport, AnUnreadableDirectoryCountsAsEmpty) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  write_file(data_ / "logs" / "readable.log", 5);
  write_file(data_ / "logs" / "locked" / "hidden.log", 500);
  fs::permissions(data_ / "logs" / "locked", fs::perms::none);
  const DiskUsageReport r = report();
  // Access is given back before the check, so that the tree can be deleted at the end.
  fs::permissions(data_ / "logs" / "locked", fs::perms::owner_all);
  EXPECT_EQ(row(r, "logs")->bytes, 5u);
}

TEST(DiskWalk, AWalkEndsAfterTwoHundredThousandEntries) {
  // On a memory file system when there is one: creating the tree is what takes the time.
  const char* shm = "/dev/shm";
  const fs::path base = fs::is_directory(shm) && ::access(shm, W_OK) == 0 ? fs::path(shm) : fs::temp_directory_path();
  const fs::path root = base / ("zv-walk-" + std::to_string(::getpid()));
  const fs::path dir = root / "big";
  fs::create_directories(dir);
  // One file more than the limit. Each holds a single byte, so bytes and count both show how many
  // files the walk reached.
  for (int i = 0; i < 200'001; ++i) {
    const std::string name = (dir / std::to_string(i)).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  // "big" itself is the first entry of the walk of `root`.
  const disk::SizeAndCount from_root = disk::dir_size_and_count(root);
  const disk::SizeAndCount from_dir = disk::dir_size_and_count(dir);
  fs::remove_all(root);
  // Of the 200,000 entries allowed, big takes one when the walk starts at root, leaving 199,999
  // files; started at big, the walk spends its whole allowance on files and misses one.
  EXPECT_EQ(from_root, (disk::SizeAndCount{199'999, 199'999}));
  EXPECT_EQ(from_dir, (disk::SizeAndCount{200'000, 200'000}));
}

TEST(ManifestReferences, NamesComeFromAppliedIdsAndEntries) {
  models::AdapterManifestEntry gguf;
  gguf.id = "fetched-gguf";
  gguf.engine_channel = models::EngineChannel{.tag = "b12000"};
  gguf.shared_assets.push_back({.content_sha256 = "abc", .filename = "mmproj.gguf"});
  models::AdapterManifestEntry mlx;
  mlx.id = "fetched-mlx";
  mlx.prefill_step_size = 512;
  mlx.drafter = models::ManifestDrafterSpec{.storage = models::DrafterStorage::own("fetched-drafter")};
  const disk::ManifestReferences refs = disk::manifest_references({"applied"}, {gguf, mlx});
  // An applied id yields a model directory and, with the mlx- prefix, a venv. The GGUF entry
  // yields a directory, its engine tag and its asset hash but no venv; the MLX entry's own drafter
  // yields a directory but no venv of its own.
  EXPECT_EQ(refs.model_dirs, (std::vector<std::string>{"applied", "fetched-gguf", "fetched-mlx", "fetched-drafter"}));
  EXPECT_EQ(refs.venv_dirs, (std::vector<std::string>{"mlx-applied", "mlx-fetched-mlx"}));
  EXPECT_EQ(refs.engine_tags, (std::vector<std::string>{"b12000"}));
  EXPECT_EQ(refs.shared_asset_hashes, (std::vector<std::string>{"abc"}));
}

}  // namespace
}  // namespace zv::testing
