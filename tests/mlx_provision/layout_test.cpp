/*
 * Checks how the set-up derives its disk paths, package pins and cache sizes, calling the layout
 * functions directly with no gateway running. Paths hang off one base directory: environments sit
 * inside it, while weights, drafters and logs go beside it. Cache sizes come from a model's memory
 * figures and its KV bytes per token, and spec_with builds a row holding just the memory figures.
 * The tests share nothing but the process environment, which the HOME test changes while it runs.
 */
#include "mlx_provision/layout.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zv::mlx_provision {
namespace {

namespace fs = std::filesystem;

models::MlxModelSpec spec_with(std::uint64_t required, std::optional<std::uint64_t> limit) {
  models::MlxModelSpec spec;
  spec.id = "m";
  spec.dir_name = "m";
  spec.required_ram_bytes = required;
  spec.memory_limit_bytes = limit;
  return spec;
}

TEST(MlxLayout, PathsFollowTheBaseAndTheRowsOwnNames) {
  const auto& qwen = *models::mlx_catalog::find_spec("qwen3.6-35b-a3b-mxfp4");
  const auto& dense = *models::mlx_catalog::find_spec("qwen3.6-27b-4bit");
  const fs::path base = "/data/python-env";
  EXPECT_EQ(venv_path(base, qwen), "/data/python-env/mlx-qwen");
  EXPECT_EQ(venv_path(base, dense), "/data/python-env/mlx-qwen3.6-27b-4bit");
  EXPECT_EQ(model_dir(base, dense), "/data/models/mlx-community-qwen3.6-27b-4bit");
  // A relative base with a single component has no parent, so the models directory lands inside it
  // instead of beside it.
  EXPECT_EQ(model_dir("python-env", dense), "python-env/models/mlx-community-qwen3.6-27b-4bit");
  EXPECT_EQ(drafter_dir(base, *dense.drafter), fs::path("/data/models/zlab-qwen3.6-27b-dflash"));
  models::DrafterSpec same_dir;
  same_dir.storage = models::DrafterStorage{models::DrafterStorage::Kind::same_dir_as_base_model, ""};
  EXPECT_EQ(drafter_dir(base, same_dir), std::nullopt);
  EXPECT_EQ(logs_dir(base), "/data/logs");
}

TEST(MlxLayout, UvLivesUnderHomeOnly) {
  // Copied into a string first, because setenv may invalidate the pointer getenv returned.
  const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(uv_binary_path().value(), "/home/someone/.local/bin/uv");
  ::unsetenv("HOME");
  EXPECT_EQ(uv_binary_path().error(), "HOME environment variable is not set \u2014 can't locate uv");
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(MlxLayout, PinsAreExactAndDflashComesLast) {
  const std::vector<std::string> four{"mlx==0.32.0", "mlx-vlm==0.6.17", "huggingface_hub==1.26.0", "jinja2==3.1.6"};
  EXPECT_EQ(pinned_package_args(false), four);
  const auto five = pinned_package_args(true);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_TRUE(five.back().starts_with("dflash-mlx @ git+")) << five.back();
}

TEST(MlxLayout, CacheSizesFollowMemoryAndKvBytes) {
  EXPECT_EQ(apc_num_blocks_for_kv(spec_with(1, 40'000'000'000), 65'536), 6144u);
  // A quarter of 4'000'000'000 is 1'000'000'000; divided by 16 times 16'384 that is 3814, rounded
  // down.
  EXPECT_EQ(apc_num_blocks_for_kv(spec_with(4'000'000'000, std::nullopt), 16'384), 3814u);
  // One byte, no figure and zero bytes per token all give 12'500, so zero is treated like a
  // missing figure.
  EXPECT_EQ(apc_num_blocks_for_kv(spec_with(4'000'000'000, std::nullopt), 1), 12'500u);
  EXPECT_EQ(apc_num_blocks_for_kv(spec_with(4'000'000'000, std::nullopt), std::nullopt), 12'500u);
  EXPECT_EQ(apc_num_blocks_for_kv(spec_with(4'000'000'000, std::nullopt), 0), 12'500u);

  const auto big = spec_with(24'000'000'000, std::nullopt);
  EXPECT_EQ(apc_exact_cache_entries_for_kv(big, 98'304, 64'000'000'000), 5u);
  EXPECT_EQ(apc_exact_cache_entries_for_kv(big, 98'304, 1'000), 2u);
  EXPECT_EQ(apc_exact_cache_entries_for_kv(big, 98'304, std::nullopt), 8u);
  EXPECT_EQ(apc_exact_cache_entries_for_kv(big, 1, 640'000'000'000), 8u);
  // Multiplied by much more than 1000 tokens this figure would overflow 64 bits; the result is the
  // default 8, not a wrapped number.
  EXPECT_EQ(apc_exact_cache_entries_for_kv(big, std::numeric_limits<std::uint64_t>::max() / 1000, 64'000'000'000), 8u);
  // Without an installed configuration the defaults hold.
  EXPECT_EQ(apc_num_blocks_for(big, "/nonexistent/python-env"), 12'500u);
  EXPECT_EQ(apc_exact_cache_entries_for(big, "/nonexistent/python-env", 64'000'000'000), 8u);
}

}  // namespace
}  // namespace zv::mlx_provision
