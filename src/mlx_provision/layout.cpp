/*
 * Turns an environment base and a catalog row into the paths of a model's environment, weights,
 * drafter and logs, and its figures into prefix-cache sizes. Paths are only computed: nothing here
 * creates a directory. The cache sizes come in two layers, where the plain forms read the bytes
 * per token from the installed model and pass them to the `_kv` forms, which only do arithmetic
 * and treat a missing figure as unknown.
 */
#include "mlx_provision/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "calibration/kv_bytes_per_token.hpp"

#ifndef ZV_DFLASH_MLX_GIT_URL
#define ZV_DFLASH_MLX_GIT_URL ""
#endif
#ifndef ZV_DFLASH_MLX_COMMIT
#define ZV_DFLASH_MLX_COMMIT ""
#endif

namespace zv::mlx_provision {

namespace fs = std::filesystem;

namespace {

fs::path weights_area(const fs::path& base) { return data_dir_of(base) / "models"; }

// Both the ceiling and the answer when the bytes per token are unknown.
constexpr std::uint64_t kMaxBlocks = 12'500;
// Takes over from the quarter-of-memory rule once a model's memory passes 24 GiB.
constexpr std::uint64_t kBlockBudgetCap = 6ULL * 1024 * 1024 * 1024;
constexpr std::uint64_t kTokensPerBlock = 16;
constexpr std::uint64_t kTokensPerEntry = 36'795;
constexpr std::uint32_t kMaxEntries = 8;
constexpr std::uint32_t kMinEntries = 2;

}  // namespace

std::string_view dflash_mlx_repository() { return ZV_DFLASH_MLX_GIT_URL; }
std::string_view dflash_mlx_commit() { return ZV_DFLASH_MLX_COMMIT; }
std::string dflash_mlx_short_commit() { return pinned_dflash_source().short_commit(); }
DflashSource pinned_dflash_source() { return {std::string(dflash_mlx_repository()), std::string(dflash_mlx_commit())}; }

// "/data/python-env" gives "/data"; a bare "python-env" has an empty parent and stands for itself,
// so the result is empty only for an empty base.
fs::path data_dir_of(const fs::path& base) {
  const auto parent = base.parent_path();
  return parent.empty() ? base : parent;
}

fs::path model_dir(const fs::path& base, const models::MlxModelSpec& spec) {
  return weights_area(base) / spec.dir_name;
}

fs::path venv_path(const fs::path& base, const models::MlxModelSpec& spec) {
  return base / (spec.venv_dir_name ? *spec.venv_dir_name : "mlx-" + spec.id);
}

// None means the drafter has no directory of its own, so callers must check before they
// dereference or delete.
std::optional<fs::path> drafter_dir(const fs::path& base, const models::DrafterSpec& drafter) {
  if (!drafter.storage.is_own_directory()) return std::nullopt;
  return weights_area(base) / drafter.storage.directory;
}

std::optional<fs::path> drafter_dir(const fs::path& base, const models::MlxModelSpec& spec) {
  if (!spec.drafter) return std::nullopt;
  return drafter_dir(base, *spec.drafter);
}

fs::path logs_dir(const fs::path& base) { return data_dir_of(base) / "logs"; }

// A missing "lib" or "site-packages" sets the error code and yields an empty loop, so an absent
// environment simply has no version.
std::optional<std::string> installed_mlx_vlm_version_in(const fs::path& venv) {
  std::error_code ec;
  for (const auto& lib : fs::directory_iterator(venv / "lib", ec)) {
    const auto site = lib.path() / "site-packages";
    for (const auto& entry : fs::directory_iterator(site, ec)) {
      const auto name = entry.path().filename().string();
      constexpr std::string_view kPrefix = "mlx_vlm-";
      constexpr std::string_view kSuffix = ".dist-info";
      if (name.starts_with(kPrefix) && name.ends_with(kSuffix)) {
        // "mlx_vlm-0.6.17.dist-info" has 24 characters; without the 8 of the prefix and the 10 of
        // the suffix, "0.6.17" is left.
        return name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
      }
    }
  }
  return std::nullopt;
}

Result<fs::path> uv_binary_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail("HOME environment variable is not set \u2014 can't locate uv");
  return fs::path(home) / ".local/bin/uv";
}

std::vector<std::string> pinned_package_args(bool with_dflash, const DflashSource& dflash) {
  std::vector<std::string> args{"mlx==0.32.0", fmt::format("mlx-vlm=={}", MLX_VLM_VERSION), "huggingface_hub==1.26.0",
                                "jinja2==3.1.6"};
  if (with_dflash) args.push_back(fmt::format("dflash-mlx @ git+{}@{}", dflash.repository, dflash.commit));
  return args;
}

std::optional<std::uint64_t> kv_bytes_per_token_for(const models::MlxModelSpec& spec, const fs::path& base) {
  auto kv = calibration::kv_bytes_per_token(model_dir(base, spec));
  if (!kv) return std::nullopt;
  return *kv;
}

// With 100,000 bytes per token and 32 GiB of memory, the quarter (8 GiB) is capped at 6 GiB, a
// block takes 1,600,000 bytes, and 4,026 blocks fit. At 10,000 bytes per token 40,265 would fit,
// so the ceiling of 12,500 applies.
std::uint64_t apc_num_blocks_for_kv(const models::MlxModelSpec& spec, std::optional<std::uint64_t> kv) {
  if (!kv || *kv == 0) return kMaxBlocks;
  const std::uint64_t memory = spec.memory_limit_bytes.value_or(spec.required_ram_bytes);
  const std::uint64_t budget = std::min(memory / 4, kBlockBudgetCap);
  // The product below would wrap to a small number and give far too many blocks; at such a size
  // not even one fits the budget.
  if (*kv > std::numeric_limits<std::uint64_t>::max() / kTokensPerBlock) return 0;
  return std::min(budget / (*kv * kTokensPerBlock), kMaxBlocks);
}

std::uint32_t apc_exact_cache_entries_for_kv(const models::MlxModelSpec& spec, std::optional<std::uint64_t> kv,
                                             std::optional<std::uint64_t> memory) {
  if (!kv || !memory || *memory == 0 || *kv == 0 || *kv > std::numeric_limits<std::uint64_t>::max() / kTokensPerEntry) {
    return kMaxEntries;
  }
  // Unsigned subtraction would wrap when the machine has less memory than the model requires; zero
  // spare leads to the minimum of two entries instead.
  const std::uint64_t spare = *memory > spec.required_ram_bytes ? *memory - spec.required_ram_bytes : 0;
  // Half the spare memory goes to whole entries: at 100,000 bytes per token an entry takes about
  // 3.68 GB, so 32 GB spare gives 4, and 8 GB spare gives 1, raised to 2.
  const std::uint64_t entries = (spare / 2) / (*kv * kTokensPerEntry);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(entries, kMinEntries, kMaxEntries));
}

std::uint64_t apc_num_blocks_for(const models::MlxModelSpec& spec, const fs::path& base) {
  return apc_num_blocks_for_kv(spec, kv_bytes_per_token_for(spec, base));
}

std::uint32_t apc_exact_cache_entries_for(const models::MlxModelSpec& spec, const fs::path& base,
                                          std::optional<std::uint64_t> memory) {
  return apc_exact_cache_entries_for_kv(spec, kv_bytes_per_token_for(spec, base), memory);
}

}  // namespace zv::mlx_provision
