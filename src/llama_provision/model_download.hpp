#pragma once
// One GGUF catalog model's files: where they go, fetching them from the model hub (the weights, the optional
// vision projector, the optional drafter), the projector kept once by content in "shared-assets" and adopted
// from an older per-model copy only when its SHA-256 matches, and the check that everything landed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llama_provision/hub_transfer.hpp"
#include "llama_provision/provisioner.hpp"
#include "models/adapter_manifest_fetch.hpp"
#include "models/llama_catalog.hpp"
#include "util/result.hpp"

namespace zv::log {
class LogStore;
}

namespace zv::llama_provision {

inline constexpr std::string_view kDefaultHubBaseUrl = "https://huggingface.co";

struct DownloadTarget {
  std::string url;
  std::filesystem::path dest;
  std::optional<models::SharedAssetRef> shared_asset;
};

// "<hub>/<repo>/resolve/main/<file>".
std::string hub_file_url(std::string_view hub_base, std::string_view repo_id, std::string_view filename);

// The weights, then the projector when the catalog entry names one, then the drafter file when it names one.
std::vector<DownloadTarget> download_targets(const models::LlamaModelSpec& spec, const std::filesystem::path& data_dir,
                                             std::string_view hub_base = kDefaultHubBaseUrl);

// "<data>/models/<row id>/<name>" for every built-in row naming a file of that name (weights, projector or
// drafter), in table order.
std::vector<std::filesystem::path> legacy_candidate_paths_for(std::string_view filename,
                                                              const std::filesystem::path& data_dir);

bool is_shared_asset_present(const std::filesystem::path& data_dir, std::string_view sha256, std::string_view filename);

// A hard link, or a copy when linking fails; the parent directories are created.
Status link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// What one download step needs besides the catalog entry.
struct DownloadContext {
  std::shared_ptr<LlamaProvisioner> provisioner;
  std::filesystem::path data_dir;
  std::string hub_base_url{kDefaultHubBaseUrl};
  std::shared_ptr<log::LogStore> log;
  CancelFlag cancel;
  async::CancellationSignal cancel_signal;  // fired with `cancel`: ends a wait for another model's shared file
  TransferSettings transfer;
  boost::asio::any_io_executor blocking_pool;
  std::chrono::milliseconds head_limit{20'000};
};

// Fetches every target not yet on disk, reporting progress into the provisioner; the error is one sentence.
boost::asio::awaitable<Status> step_download_files(DownloadContext dc, const models::LlamaModelSpec& spec);

// Every target present and not empty.
Status step_verify(LlamaProvisioner& provisioner, const models::LlamaModelSpec& spec,
                   const std::filesystem::path& data_dir, std::string_view hub_base = kDefaultHubBaseUrl);

// True when every target of the catalog entry is on disk with a size above zero (no content is read).
bool installation_complete(const models::LlamaModelSpec& spec, const std::filesystem::path& data_dir);

}  // namespace zv::llama_provision
