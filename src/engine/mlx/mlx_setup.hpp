#pragma once
// Where an MLX model's files and Python environment live, whether they are complete, the prefix-cache sizing a
// launch passes to the engine, and what the MLX engine asks of MLX set-up: a model's set-up step and the mlx-vlm
// version its environment holds. `DetectedMlxSetup` answers from the disk as a gateway without set-up would: a
// model is "done" when its environment and complete weights are there, "idle" otherwise.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "models/mlx_catalog.hpp"
#include "util/result.hpp"

namespace zv::engine::mlx {

// The data directory of a Python-environment base: its parent, or the base itself without one.
std::filesystem::path data_dir_of(const std::filesystem::path& base);
std::filesystem::path model_dir(const std::filesystem::path& base, const models::MlxModelSpec& spec);
// base/<the spec's environment directory>, else base/"mlx-<id>".
std::filesystem::path venv_path(const std::filesystem::path& base, const models::MlxModelSpec& spec);
// The drafter's own directory under the data directory's "models", or none.
std::optional<std::filesystem::path> drafter_dir(const std::filesystem::path& base, const models::MlxModelSpec& spec);
// Success when every weight file the index names (or the single "model.safetensors") is on disk.
Status weight_shards_complete(const std::filesystem::path& dir);
// What must be set up before the model can start, as sentences; empty when it is ready.
std::vector<std::string> readiness_blockers(const models::MlxModelSpec& spec, const std::filesystem::path& base);
// "<version>" of the mlx-vlm distribution installed in the environment, or none.
std::optional<std::string> installed_mlx_vlm_version_in(const std::filesystem::path& venv);

std::uint64_t apc_num_blocks_for(const models::MlxModelSpec& spec, const std::filesystem::path& base);
std::uint64_t apc_exact_cache_entries_for(const models::MlxModelSpec& spec, const std::filesystem::path& base,
                                          std::optional<std::uint64_t> working_set);

struct SetupView {
  std::string step = "idle";  // "idle", "checking_uv" ... "verifying", "done", "failed"
  std::optional<std::uint64_t> bytes_downloaded;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::string> installed_mlx_vlm_version;
};

class MlxSetup {
 public:
  virtual ~MlxSetup() = default;
  virtual SetupView status(const std::filesystem::path& base, const models::MlxModelSpec& spec) = 0;
  // Whether the start-up detection of installed models has finished.
  virtual bool detection_finished() = 0;
};

class DetectedMlxSetup final : public MlxSetup {
 public:
  SetupView status(const std::filesystem::path& base, const models::MlxModelSpec& spec) override;
  bool detection_finished() override { return true; }
};

}  // namespace zv::engine::mlx
