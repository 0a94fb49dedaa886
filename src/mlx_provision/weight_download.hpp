#pragma once
// An MLX model's weights (and its drafter's) are fetched by a small fixed Python script run with the model's own
// environment, which resumes whatever an earlier attempt left. The gateway watches the target directory for
// progress, stops the child when it stalls for 90 s or runs past 8 h, honours the user's cancel, and on success
// checks that every weight shard named by the index is really there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "log/log.hpp"
#include "mlx_provision/provisioner.hpp"
#include "models/mlx_catalog.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::mlx_provision {

inline constexpr std::string_view kDownloadScriptName = "zorvane_mlx_download.py";

// What a download needs besides its spec and paths.
struct DownloadServices {
  std::shared_ptr<MlxProvisioner> provisioner;
  std::shared_ptr<log::LogStore> log;
  std::shared_ptr<const Clock> clock;
  boost::asio::any_io_executor blocking_pool;
};

Result<std::filesystem::path> write_download_script(const std::filesystem::path& dir);

boost::asio::awaitable<Status> step_download_model(DownloadServices services, const models::MlxModelSpec& spec,
                                                   std::filesystem::path venv, std::filesystem::path target);
boost::asio::awaitable<Status> step_download_drafter(DownloadServices services, const models::MlxModelSpec& spec,
                                                     const models::DrafterSpec& drafter, std::filesystem::path venv,
                                                     std::filesystem::path target);

// Removes the hub client's unresumable temporary files under "<dir>/.cache/huggingface/download"; the bytes freed.
std::uint64_t clean_stale_hf_incomplete_files(const std::filesystem::path& dir);
// A non-empty "*.safetensors" directly in the directory.
bool any_weight_file_completed(const std::filesystem::path& dir);
// Every shard the index names is present and non-empty and no unnamed shard lies beside them (or, without an
// index, a single weights file is).
Status weight_shards_complete(const std::filesystem::path& dir);
// A drafter directory a load can use: complete shards and the drafter's "config.json".
bool drafter_complete(const std::filesystem::path& dir);

}  // namespace zv::mlx_provision
