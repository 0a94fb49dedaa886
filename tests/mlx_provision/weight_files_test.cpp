/*
 * Checks how a weights directory is judged complete and how leftover hub download files are
 * cleared. The completeness tests lay out files in a temporary directory, call
 * weight_shards_complete and compare the error text, first with a model.safetensors.index.json
 * present and then without one. With an index, its weight_map decides which shards must exist;
 * without one, the weight files found are judged directly. The cleanup test looks at both the
 * returned total and what is left on disk.
 */
#include "mlx_provision/weight_download.hpp"
#include "mlx_provision_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zv::mlx_provision {
namespace {

// The map is spliced in as raw JSON, so a caller can pass a malformed entry such as a number where
// a shard name belongs.
std::string index_naming(const std::string& map) { return R"({"metadata":{},"weight_map":)" + map + "}"; }

TEST(WeightShards, IndexedShardsMustAllBePresentNonEmptyAndAlone) {
  struct Case {
    std::string name;
    std::string index;
    std::map<std::string, std::string> files;
    std::string error;  // "" for success; "{index}" stands for the index path
  };
  // Shards are counted by distinct file name, not by tensor: in "missing", three tensors map to
  // two files, hence "1 of 2".
  const Case cases[] = {
      {"complete",
       index_naming(R"({"a":"a.safetensors","b":"b.safetensors"})"),
       {{"a.safetensors", "x"}, {"b.safetensors", "y"}},
       ""},
      {"missing",
       index_naming(R"({"a":"a.safetensors","a2":"a.safetensors","b":"b.safetensors"})"),
       {{"a.safetensors", "x"}},
       "1 of 2 weight shard(s) missing or empty: b.safetensors"},
      {"empty shard",
       index_naming(R"({"a":"a.safetensors"})"),
       {{"a.safetensors", ""}},
       "1 of 1 weight shard(s) missing or empty: a.safetensors"},
      {"stale",
       index_naming(R"({"a":"a.safetensors"})"),
       {{"a.safetensors", "x"}, {"old.safetensors", "z"}, {".safetensors", "z"}, {"b.safetensors", "short name"}},
       ""},
      {"unsafe",
       index_naming(R"({"a":"../x.safetensors"})"),
       {},
       "{index} names an unsafe shard path \"../x.safetensors\""},
      {"no map", R"({"metadata":{}})", {}, "{index} has no weight_map"},
      {"no names", index_naming(R"({"a":1})"), {}, "{index} names no shards"},
  };
  for (const auto& c : cases) {
    // A new directory per case keeps one case's shards from turning up as stale files in the next.
    testing::TempDir dir;
    write_file(dir.path / "model.safetensors.index.json", c.index);
    for (const auto& [name, text] : c.files) write_file(dir.path / name, text);
    const auto result = weight_shards_complete(dir.path);
    std::string expected = c.error;
    if (const auto at = expected.find("{index}"); at != std::string::npos) {
      // 7 is the length of "{index}"; the real path is known only once the temporary directory
      // exists.
      expected.replace(at, 7, (dir.path / "model.safetensors.index.json").string());
    }
    // Three files are unnamed here: old.safetensors, b.safetensors and the bare .safetensors. The
    // check fixes the count and the wording but not the order in which the names are listed.
    if (c.name == "stale") {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(
          result.error().starts_with("3 weight shard(s) on disk are not named by the index (a stale file from a "
                                     "prior revision?): "))
          << result.error();
      EXPECT_NE(result.error().find("old.safetensors"), std::string::npos);
      continue;
    }
    EXPECT_EQ(result.ok() ? "" : result.error(), expected) << c.name;
  }
}

TEST(WeightShards, WithoutAnIndexOneNonEmptyWeightsFileIsEnough) {
  testing::TempDir dir;
  EXPECT_EQ(weight_shards_complete(dir.path).error(), "no weight files present");
  write_file(dir.path / "weights.safetensors", "w");
  EXPECT_TRUE(weight_shards_complete(dir.path).ok());
  EXPECT_TRUE(any_weight_file_completed(dir.path));
  // An empty model.safetensors fails the check even though the non-empty weights.safetensors is
  // still there.
  write_file(dir.path / "model.safetensors", "");
  EXPECT_EQ(weight_shards_complete(dir.path).error(), "model.safetensors is empty");
}

TEST(WeightShards, StaleHubTempFilesAreRemovedAndCounted) {
  testing::TempDir dir;
  const auto root = dir.path / ".cache/huggingface/download";
  write_file(root / "a.safetensors.incomplete", "12345");
  write_file(root / "sub/b.metadata", "123");
  write_file(root / "sub/keep.json", "1");
  // The link's name matches the stale suffix, but it must survive along with its target.
  fs::create_symlink(root / "sub/keep.json", root / "link.incomplete");
  // The result is bytes, not files: 5 for the .incomplete file plus 3 for the .metadata file.
  EXPECT_EQ(clean_stale_hf_incomplete_files(dir.path), 8u);
  EXPECT_FALSE(fs::exists(root / "a.safetensors.incomplete"));
  EXPECT_TRUE(fs::exists(root / "sub/keep.json"));
  EXPECT_TRUE(fs::is_symlink(root / "link.incomplete"));
  EXPECT_EQ(clean_stale_hf_incomplete_files(dir.path / "nowhere"), 0u);
}

}  // namespace
}  // namespace zv::mlx_provision
