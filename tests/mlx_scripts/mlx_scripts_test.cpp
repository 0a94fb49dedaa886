/*
 * Guards the script files compiled into the program against drifting from their sources. One test
 * compares each embedded file with its copy under ZV_MLX_ENGINE_DIR; the others check lookup by
 * directory and by path.
 */
#include "mlx_scripts/mlx_scripts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zv::mlx_scripts {
namespace {

// Binary mode keeps line endings as stored, so the comparison is byte for byte. An unreadable file
// yields an empty string, which is why the caller first asserts that the file exists.
std::string read_disk_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(MlxScripts, EmbeddedBytesAreTheFilesOnDisk) {
  // With an empty list the loop below would pass without comparing anything.
  ASSERT_FALSE(all_files().empty());
  for (const ScriptFile& file : all_files()) {
    const std::filesystem::path on_disk = std::filesystem::path(ZV_MLX_ENGINE_DIR) / std::string(file.path);
    ASSERT_TRUE(std::filesystem::is_regular_file(on_disk)) << file.path;
    EXPECT_EQ(read_disk_file(on_disk), file.bytes) << file.path;
  }
}

TEST(MlxScripts, DirectoriesHoldTheirFilesInWriteOrderWithTheSharedWitness) {
  const auto qwen35 = directory_files(kQwen35Patches);
  const auto gemma4 = directory_files(kGemma4Patches);
  const auto dflash = directory_files(kDflashPatches);
  EXPECT_EQ(qwen35.size(), 15u);
  // Asserted rather than expected because gemma4[2] is read below.
  ASSERT_EQ(gemma4.size(), 3u);
  EXPECT_EQ(dflash.size(), 4u);
  EXPECT_EQ(qwen35.front().path, "zorvane_qwen35_apply.py");
  EXPECT_EQ(gemma4[0].path, "zorvane_gemma4_apply.py");
  EXPECT_EQ(gemma4[2].path, "zorvane_patch_witness.py");
  // The witness script comes last in each of the three directories, with identical bytes.
  EXPECT_EQ(gemma4[2].bytes, dflash.back().bytes);
  EXPECT_EQ(gemma4[2].bytes, qwen35.back().bytes);
  EXPECT_TRUE(directory_files("mlx_other").empty());
}

TEST(MlxScripts, LaunchersAreFoundByPath) {
  // Stops the test before an empty optional is dereferenced on the next line.
  ASSERT_TRUE(file_bytes(kLauncher).has_value());
  EXPECT_NE(file_bytes(kLauncher)->find("from mlx_vlm.server.cli import main"), std::string_view::npos);
  EXPECT_NE(file_bytes(kDflashLauncher)->find("from dflash_mlx.cli import main"), std::string_view::npos);
  EXPECT_FALSE(file_bytes("missing.py").has_value());
}

}  // namespace
}  // namespace zv::mlx_scripts
