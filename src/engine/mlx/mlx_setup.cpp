#include "engine/mlx/mlx_setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "calibration/kv_bytes_per_token.hpp"
#include "json/json.hpp"

namespace zv::engine::mlx {

namespace fs = std::filesystem;

fs::path data_dir_of(const fs::path& base) {
  const auto parent = base.parent_path();
  return parent.empty() ? base : parent;
}

fs::path model_dir(const fs::path& base, const models::MlxModelSpec& spec) {
  return data_dir_of(base) / "models" / spec.dir_name;
}

fs::path venv_path(const fs::path& base, const models::MlxModelSpec& spec) {
  return base / (spec.venv_dir_name ? *spec.venv_dir_name : "mlx-" + spec.id);
}

std::optional<fs::path> drafter_dir(const fs::path& base, const models::MlxModelSpec& spec) {
  if (!spec.drafter || !spec.drafter->storage.is_own_directory()) return std::nullopt;
  return data_dir_of(base) / "models" / spec.drafter->storage.directory;
}

Status weight_shards_complete(const fs::path& dir) {
  std::error_code ec;
  const auto index = dir / "model.safetensors.index.json";
  if (!fs::exists(index, ec)) {
    if (fs::is_regular_file(dir / "model.safetensors", ec)) return {};
    return fail(fmt::format("no model.safetensors or model.safetensors.index.json in {}", dir.string()));
  }
  std::ifstream in(index);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed || !parsed->is_object() || !parsed->contains("weight_map") || !(*parsed)["weight_map"].is_object()) {
    return fail(fmt::format("{} has no readable weight_map", index.string()));
  }
  for (const auto& [tensor, file] : (*parsed)["weight_map"].items()) {
    if (!file.is_string()) return fail(fmt::format("{} names a non-text shard for {}", index.string(), tensor));
    if (!fs::is_regular_file(dir / file.get<std::string>(), ec)) {
      return fail(fmt::format("missing shard {}", file.get<std::string>()));
    }
  }
  return {};
}

std::vector<std::string> readiness_blockers(const models::MlxModelSpec& spec, const fs::path& base) {
  std::vector<std::string> blockers;
  std::error_code ec;
  const auto venv = venv_path(base, spec);
  if (!fs::exists(venv / "bin" / "python", ec)) {
    blockers.push_back(fmt::format("its Python environment at {} isn't installed \u2014 run Set up first", venv.string()));
  }
  return blockers;
}

std::optional<std::string> installed_mlx_vlm_version_in(const fs::path& venv) {
  std::error_code ec;
  for (const auto& lib : fs::directory_iterator(venv / "lib", ec)) {
    const auto site = lib.path() / "site-packages";
    for (const auto& entry : fs::directory_iterator(site, ec)) {
      const auto name = entry.path().filename().string();
      constexpr std::string_view kPrefix = "mlx_vlm-";
      constexpr std::string_view kSuffix = ".dist-info";
      if (name.starts_with(kPrefix) && name.ends_with(kSuffix)) {
        return name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
      }
    }
  }
  return std::nullopt;
}

namespace {

std::uint64_t kv_bytes_of(const models::MlxModelSpec& spec, const fs::path& base) {
  auto bytes = calibration::kv_bytes_per_token(model_dir(base, spec));
  return bytes ? *bytes : 0;
}

}  // namespace

std::uint64_t apc_num_blocks_for(const models::MlxModelSpec& spec, const fs::path& base) {
  constexpr std::uint64_t kMaxBlocks = 12500;
  const auto per_token = kv_bytes_of(spec, base);
  if (per_token == 0) return kMaxBlocks;
  const std::uint64_t budget = std::min<std::uint64_t>(spec.memory_limit_bytes.value_or(spec.required_ram_bytes) / 4,
                                                       6ULL << 30);
  std::uint64_t block_bytes = 0;
  if (__builtin_mul_overflow(per_token, 16, &block_bytes)) return 0;
  return std::min(budget / block_bytes, kMaxBlocks);
}

std::uint64_t apc_exact_cache_entries_for(const models::MlxModelSpec& spec, const fs::path& base,
                                          std::optional<std::uint64_t> working_set) {
  constexpr std::uint64_t kMaxEntries = 8;
  const auto per_token = kv_bytes_of(spec, base);
  if (!working_set || *working_set == 0 || per_token == 0) return kMaxEntries;
  std::uint64_t entry_bytes = 0;
  if (__builtin_mul_overflow(per_token, 36795, &entry_bytes)) return kMaxEntries;
  const std::uint64_t spare = *working_set > spec.required_ram_bytes ? *working_set - spec.required_ram_bytes : 0;
  const auto entries = std::min(spare / 2 / entry_bytes, kMaxEntries);
  return entries < 3 ? 2 : entries;
}

SetupView DetectedMlxSetup::status(const fs::path& base, const models::MlxModelSpec& spec) {
  SetupView view;
  const auto venv = venv_path(base, spec);
  std::error_code ec;
  view.installed_mlx_vlm_version = installed_mlx_vlm_version_in(venv);
  if (fs::exists(venv / "bin" / "python", ec) && weight_shards_complete(model_dir(base, spec)).ok()) view.step = "done";
  return view;
}

}  // namespace zv::engine::mlx
