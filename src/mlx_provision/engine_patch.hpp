#pragma once
// The two changes made to what a fresh MLX install runs, both so the engine's prefix cache keeps hitting across
// conversation turns: the source patch of two mlx-vlm files (their media dictionary loses "embeddings" and
// "masks"), checked by the installation check program, and the pinned chat template written into a model's
// weights directory (its stock template backed up once, and pinned only while the back-up's digest is the one the
// pin was made against).

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "mlx_provision/provisioner.hpp"
#include "models/mlx_catalog.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::mlx_provision {

using PatchCandidate = std::pair<std::string_view, std::string_view>;  // search text, replacement text

// The candidates of "dispatch.py" or "ar.py"; any other name is a programming error (throws std::logic_error).
const std::vector<PatchCandidate>& apc_patch_candidates_for(std::string_view file_name);

// The marker every replacement carries.
inline constexpr std::string_view kPatchMarker = "Zorvane provisioning fix";

Result<std::filesystem::path> find_mlx_vlm_site_packages(const std::filesystem::path& venv);

// True when a candidate was applied (its first occurrence replaced), false when none occurs in the file.
Result<bool> patch_media_dict(const std::filesystem::path& file, const std::vector<PatchCandidate>& candidates);

// Patches both files under the site-packages: the pair of match results, or the first read/write error.
Result<std::pair<bool, bool>> patch_both_files(const std::filesystem::path& site_packages);
// The sentence of a patch that found its target text in not both files.
std::string patch_target_missing_text(bool dispatch_matched, bool ar_matched);

// The installed mlx-vlm version, or why the check program failed.
boost::asio::awaitable<Result<std::string>> verify_install(std::filesystem::path venv,
                                                           std::shared_ptr<const Clock> clock);
// The version named by the check program's output ("mlx_vlm <version>"), else the whole trimmed output.
std::string version_from_check_output(std::string_view output);

boost::asio::awaitable<Status> patch_and_verify(MlxProvisioner& provisioner, const models::MlxModelSpec& spec,
                                                log::LogStore& log, std::filesystem::path venv,
                                                std::shared_ptr<const Clock> clock);

// Never fails its caller: every problem is logged and the pin skipped.
void write_pinned_chat_template(const std::filesystem::path& weights_dir, const models::MlxModelSpec& spec,
                                bool preserve_thinking, log::LogStore& log);

}  // namespace zv::mlx_provision
