#pragma once
// Where an MLX model lives on disk and what its Python environment holds: the model's own environment under the
// environment base, its weights and drafter directories beside the base, the package manager under $HOME, the
// exact package pins, and the two engine prefix-cache sizes derived from the model's memory figures.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "llama_provision/disk_space.hpp"
#include "models/mlx_catalog.hpp"
#include "util/result.hpp"

namespace zv::mlx_provision {

// The free-space check and the short size format are the same for both engines' downloads.
using llama_provision::check_disk_space;
using llama_provision::human_bytes;

// The pinned engine version every environment is installed with and measured against.
inline constexpr std::string_view MLX_VLM_VERSION = "0.6.17";

// The dflash-mlx repository (an HTTPS git URL) and its pinned 40-digit commit, fixed when the program is built.
std::string_view dflash_mlx_repository();
std::string_view dflash_mlx_commit();
// The first 12 characters of the pinned commit, as the Live Log shows it.
std::string dflash_mlx_short_commit();

// Where set-up installs dflash-mlx from: a git repository and the commit pinned in it. The shipped program always
// uses the one fixed when it was built; only the set-up options, which nothing outside the program sets, carry
// another (tests point them at a local repository).
struct DflashSource {
  std::string repository;
  std::string commit;
  // The first 12 characters of the commit, as the Live Log shows it.
  std::string short_commit() const { return commit.substr(0, 12); }
};
DflashSource pinned_dflash_source();

// The data directory of an environment base: its parent, or the base itself without one.
std::filesystem::path data_dir_of(const std::filesystem::path& base);
std::filesystem::path model_dir(const std::filesystem::path& base, const models::MlxModelSpec& spec);
// base/<the catalog row's environment directory>, else base/"mlx-<id>".
std::filesystem::path venv_path(const std::filesystem::path& base, const models::MlxModelSpec& spec);
// The drafter's own directory under the data directory's "models", or none.
std::optional<std::filesystem::path> drafter_dir(const std::filesystem::path& base, const models::DrafterSpec& drafter);
std::optional<std::filesystem::path> drafter_dir(const std::filesystem::path& base, const models::MlxModelSpec& spec);
// The "logs" directory beside the environment base.
std::filesystem::path logs_dir(const std::filesystem::path& base);

// "<version>" of the mlx-vlm distribution installed in the environment, or none.
std::optional<std::string> installed_mlx_vlm_version_in(const std::filesystem::path& venv);

// "$HOME/.local/bin/uv"; nothing else (PATH included) is consulted.
Result<std::filesystem::path> uv_binary_path();

// The requirement arguments every environment is installed with; dflash-mlx from `dflash` last when asked for.
std::vector<std::string> pinned_package_args(bool with_dflash, const DflashSource& dflash = pinned_dflash_source());

// The model's KV-cache bytes per token from its installed "config.json"; none when it cannot be read.
std::optional<std::uint64_t> kv_bytes_per_token_for(const models::MlxModelSpec& spec,
                                                    const std::filesystem::path& base);

// The engine's prefix-cache sizes ("APC_NUM_BLOCKS", "APC_EXACT_CACHE_ENTRIES"); the `_kv` forms take the
// bytes per token already read. An unknown or zero memory leaves the exact-cache entries at their most.
std::uint64_t apc_num_blocks_for_kv(const models::MlxModelSpec& spec, std::optional<std::uint64_t> kv);
std::uint32_t apc_exact_cache_entries_for_kv(const models::MlxModelSpec& spec, std::optional<std::uint64_t> kv,
                                             std::optional<std::uint64_t> memory);
std::uint64_t apc_num_blocks_for(const models::MlxModelSpec& spec, const std::filesystem::path& base);
std::uint32_t apc_exact_cache_entries_for(const models::MlxModelSpec& spec, const std::filesystem::path& base,
                                          std::optional<std::uint64_t> memory);

}  // namespace zv::mlx_provision
