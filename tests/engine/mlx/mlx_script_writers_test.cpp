// The MLX script writers: their failure texts, no temporary file left behind, and writes of the same files
// running at once on the blocking pool.
#include "engine/mlx/mlx_script_writers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>

#include "support/temp_dir.hpp"

namespace zv::engine::mlx {
namespace {

namespace fs = std::filesystem;

// Sorted, because directory iteration has no fixed order and the callers compare whole lists. A
// leftover temporary file would show up as an extra name.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// non-empty content instead of throwing.
std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(MlxScriptWriters, ALauncherThatCannotBeWrittenNamesItsPathAndLeavesNothing) {
  struct Case {
    Result<fs::path> (*write)(const fs::path&);
    std::string_view file;
    std::string what;
  };
  // Both launchers go through the same steps; only the function, the file name and the wording of
  // the error differ.
  for (const auto& c : {Case{write_launcher, mlx_scripts::kLauncher, "the launcher"},
                        Case{write_dflash_launcher, mlx_scripts::kDflashLauncher, "the dflash launcher"}}) {
    testing::TempDir dir;
    const auto target = dir.path / c.file;
    // A directory in the launcher's place blocks the write whatever rights the test runs with,
    // whereas removing write permission would not stop root.
    fs::create_directories(target / "inside");
    const auto written = c.write(dir.path);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "couldn't write " + c.what + " to " + target.string() + ": Is a directory");
    // Only the blocking directory is left, so the failed write removed its temporary file.
    EXPECT_EQ(entries_of(dir.path), std::vector<std::string>{std::string(c.file)});

    // With the obstacle gone the same call succeeds, so a failure leaves nothing that hinders the
    // next start.
    fs::remove_all(target);
    const auto again = c.write(dir.path);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, target);
    EXPECT_EQ(text_of(target), *mlx_scripts::file_bytes(c.file));
  }
  testing::TempDir dir;
  // A regular file used as a parent directory makes creating the base fail, a step earlier than
  // the write itself.
  std::ofstream(dir.path / "file") << "x";
  const auto no_base = write_launcher(dir.path / "file" / "python-env");
  ASSERT_FALSE(no_base.ok());
  EXPECT_EQ(no_base.error(), "couldn't create " + (dir.path / "file" / "python-env").string() + ": Not a directory");
}

// A patch file whose target cannot take the rename names its temporary file, which is gone; the files written
// before it stay, and the directory is not swept.
TEST(MlxScriptWriters, APatchFileThatCannotBeMovedIntoPlaceNamesBothPathsAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const auto files = mlx_scripts::directory_files(mlx_scripts::kGemma4Patches);
  // The test needs one file before the blocked one and one after it: the first must be written,
  // the second fails, and the third must not be reached.
  ASSERT_EQ(files.size(), 3u);
  const auto patches = dir.path / mlx_scripts::kGemma4Patches;
  const auto blocked = patches / files[1].path;
  fs::create_directories(blocked / "inside");
  // A file that is not among the embedded ones shows whether the directory was swept; after a
  // failure it must still be there.
  std::ofstream(patches / "stray.py") << "x";
  const auto written = write_patch_directory(dir.path, mlx_scripts::kGemma4Patches, files);
  ASSERT_FALSE(written.ok());
  // The temporary name is the target's path plus the process id and a further part the test cannot
  // know, so the message is checked only at its beginning and its end.
  const std::string temporary_prefix = blocked.string() + ".tmp-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(written.error().starts_with("couldn't move " + temporary_prefix)) << written.error();
  EXPECT_TRUE(written.error().ends_with(" into place at " + blocked.string() + ": Is a directory")) << written.error();
  // The second name here is the blocking directory, not a written file. The third file's name is
  // absent because writing stops at the first failure.
  std::vector<std::string> left{std::string(files[0].path), std::string(files[1].path), "stray.py"};
  std::ranges::sort(left);
  EXPECT_EQ(entries_of(patches), left);
  EXPECT_EQ(text_of(patches / files[0].path), files[0].bytes);

  testing::TempDir other;
  std::ofstream(other.path / mlx_scripts::kGemma4Patches) << "x";
  const auto no_dir = write_patch_directory(other.path, mlx_scripts::kGemma4Patches, files);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error(),
            "couldn't create " + (other.path / mlx_scripts::kGemma4Patches).string() + ": Not a directory");
}

// Starts of several models at once write the same launcher and directories on the blocking pool: every write
// succeeds, and what is left is exactly the embedded files.
TEST(MlxScriptWriters, WritesOfTheSameFilesAtOnceAllSucceed) {
  testing::TempDir dir;
  const auto base = dir.path / "python-env";
  // This pool does the file writes, while the coroutines run on a pool of their own, so that
  // several writes can really overlap.
  boost::asio::thread_pool pool(4);
  // The coroutine reaches pool and base through the lambda object, which must therefore outlive
  // every start; the futures are all waited for before it goes out of scope. An empty result means
  // success, otherwise it is the first error's text.
  auto one_start = [&]() -> boost::asio::awaitable<std::string> {
    // Four starts of five rounds each write every file 20 times, which gives the renames many
    // chances to collide.
    for (int round = 0; round < 5; ++round) {
      auto launcher = co_await write_launcher_async(pool.get_executor(), base);
      if (!launcher) co_return launcher.error();
      auto qwen35 = co_await write_qwen35_patches_async(pool.get_executor(), base);
      if (!qwen35) co_return qwen35.error();
      auto gemma4 = co_await write_gemma4_patches_async(pool.get_executor(), base);
      if (!gemma4) co_return gemma4.error();
      auto dflash = co_await write_dflash_patches_async(pool.get_executor(), base);
      if (!dflash) co_return dflash.error();
    }
    co_return std::string();
  };
  std::vector<std::future<std::string>> starts;
  boost::asio::thread_pool callers(4);
  for (int i = 0; i < 4; ++i) starts.push_back(boost::asio::co_spawn(callers, one_start(), boost::asio::use_future));
  // get() waits for the start to finish and rethrows anything it threw, so the files are read only
  // after the last write.
  for (auto& start : starts) EXPECT_EQ(start.get(), "");
  callers.join();
  pool.join();

  // The expected names stand in sorted order to match entries_of. The dflash launcher is not among
  // them, since the loop writes only that engine's patches.
  EXPECT_EQ(entries_of(base), (std::vector<std::string>{
                                  std::string(mlx_scripts::kDflashPatches), std::string(mlx_scripts::kGemma4Patches),
                                  std::string(mlx_scripts::kQwen35Patches), std::string(mlx_scripts::kLauncher)}));
  EXPECT_EQ(text_of(base / mlx_scripts::kLauncher), *mlx_scripts::file_bytes(mlx_scripts::kLauncher));
  for (auto name : {mlx_scripts::kQwen35Patches, mlx_scripts::kGemma4Patches, mlx_scripts::kDflashPatches}) {
    std::vector<std::string> expected;
    for (const auto& file : mlx_scripts::directory_files(name)) {
      expected.emplace_back(file.path);
      EXPECT_EQ(text_of(base / name / file.path), file.bytes) << file.path;
    }
    // The embedded list need not be in alphabetical order, so it is sorted before the comparison
    // with the directory.
    std::ranges::sort(expected);
    EXPECT_EQ(entries_of(base / name), expected) << name;
  }
}

}  // namespace
}  // namespace zv::engine::mlx
