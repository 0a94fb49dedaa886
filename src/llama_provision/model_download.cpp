/*
 * Turns a catalog entry into a list of files and gets each one onto disk. The same target list
 * drives the transfer step, the check after it and the completeness query, so the three agree on
 * what belongs to a model. The transfer step sizes everything first, checks free space, then
 * handles the targets one after another, sending blocking work to a pool while the coroutine
 * waits. A projector with a known digest takes its own path under a lock: the shared copy, then an
 * older copy with matching content, then a download.
 */
#include "llama_provision/model_download.hpp"

#include <fmt/format.h>

#include "async/blocking_pool.hpp"
#include "engine/llama/llama_args.hpp"
#include "llama_provision/disk_space.hpp"
#include "log/log.hpp"
#include "models/catalog_index.hpp"

namespace zv::llama_provision {

namespace fs = std::filesystem;

namespace {

// An empty file counts as absent, as does one whose size can't be read, so a zero-byte leftover is
// fetched again rather than skipped.
std::optional<std::uint64_t> nonempty_size(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0) return std::nullopt;
  return size;
}

void log_line(log::LogStore* log, std::string_view status, std::string summary) {
  if (log == nullptr) return;
  log->append({.category = log::LogCategory::LlamaProvision,
               .status = status,
               .summary = std::move(summary),
               .backend = "llama_cpp"});
}

std::string display_name_of(const DownloadTarget& target) {
  auto name = target.dest.filename().string();
  return name.empty() ? target.url : name;
}

// The projector of a catalog digest: from the shared copy, an older copy with the same content, or the hub.
Status ensure_shared_asset(const DownloadContext& dc, const models::SharedAssetRef& asset) {
  log_line(dc.log.get(), "info", fmt::format("Resolving shared asset {} (content-hash deduped)", asset.filename));
  const auto shared = models::shared_asset_path(dc.data_dir, asset.content_sha256, asset.filename);
  // Presence means a size above zero; the content is not hashed again here.
  if (is_shared_asset_present(dc.data_dir, asset.content_sha256, asset.filename)) return {};
  for (const auto& candidate : legacy_candidate_paths_for(asset.filename, dc.data_dir)) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    auto digest = sha256_hex_of_file(candidate);
    // An unreadable candidate costs only a log line, since the next one or the hub can still
    // supply the file.
    if (!digest) {
      log_line(dc.log.get(), "info",
               fmt::format("couldn't verify legacy candidate {} while checking for a shared-asset migration: {} \u2014 "
                           "skipping it",
                           candidate.string(), digest.error()));
      continue;
    }
    // Another model's projector of the same name but other content is never adopted.
    if (*digest != asset.content_sha256) continue;
    // When neither link nor copy works the step ends with that error; the hub is not tried after
    // it.
    if (auto linked = link_or_copy(candidate, shared); !linked) return linked;
    if (dc.log) {
      dc.log->push(log::LogCategory::LlamaProvision, "ok",
                   fmt::format("Migrated {} -> {} (real content match verified \u2014 no re-download)",
                               candidate.string(), shared.string()));
    }
    return {};
  }
  std::error_code ec;
  fs::create_directories(shared.parent_path(), ec);
  if (ec) return fail(fmt::format("couldn't create {}: {}", shared.parent_path().string(), ec.message()));
  log_line(dc.log.get(), "info", fmt::format("Downloading shared asset {} from Hugging Face", asset.filename));
  // Works on a copy of the settings, so the digest demanded here doesn't carry over to the weights
  // or the drafter, which use the context's own.
  auto settings = dc.transfer;
  settings.expected_sha256 = asset.content_sha256;
  settings.digest_mismatch_message = [name = asset.filename](const std::string& got, const std::string& expected) {
    return fmt::format(
        "downloaded shared asset {} didn't match its expected content_sha256 (got {}, expected {}) "
        "\u2014 refusing to keep it; try again, or report this if it persists",
        name, got, expected);
  };
  // The empty progress callback leaves the reported count still during this transfer; the caller
  // adds the file's size to its running sum afterwards.
  auto done = download_one_file(hub_file_url(dc.hub_base_url, asset.source_repo_id, asset.filename), shared, dc.cancel,
                                {}, settings);
  if (!done) return std::move(done).take_error();
  return {};
}

}  // namespace

std::string hub_file_url(std::string_view hub_base, std::string_view repo_id, std::string_view filename) {
  return fmt::format("{}/{}/resolve/main/{}", hub_base, repo_id, filename);
}

// The weights must stay first: step_download_files takes their size from the catalog and looks up
// the other sizes from index 1 onwards.
std::vector<DownloadTarget> download_targets(const models::LlamaModelSpec& spec, const fs::path& data_dir,
                                             std::string_view hub_base) {
  std::vector<DownloadTarget> out;
  const auto model_dir = data_dir / "models" / spec.id;
  out.push_back(
      {hub_file_url(hub_base, spec.repo_id, spec.gguf_filename), model_dir / spec.gguf_filename, std::nullopt});
  if (spec.mmproj_filename) {
    DownloadTarget projector{hub_file_url(hub_base, spec.repo_id, *spec.mmproj_filename),
                             *engine::llama::mmproj_path(data_dir, spec), std::nullopt};
    // Sharing by content needs a digest; a projector without one is downloaded the same way as the
    // weights.
    if (spec.mmproj_sha256) {
      projector.shared_asset = models::SharedAssetRef{*spec.mmproj_sha256, *spec.mmproj_filename, spec.repo_id};
    }
    out.push_back(std::move(projector));
  }
  if (spec.drafter && spec.drafter->filename) {
    out.push_back({hub_file_url(hub_base, spec.drafter->repo_id, *spec.drafter->filename),
                   model_dir / *spec.drafter->filename, std::nullopt});
  }
  return out;
}

// Rows are matched by file name only and the paths needn't exist, so the caller has to test
// existence and content before using one.
std::vector<fs::path> legacy_candidate_paths_for(std::string_view filename, const fs::path& data_dir) {
  std::vector<fs::path> out;
  for (const auto& row : models::LLAMA_CATALOG) {
    const bool names_it = row.gguf_filename == filename || row.mmproj_filename == filename ||
                          (row.drafter && row.drafter->filename == filename);
    if (names_it) out.push_back(data_dir / "models" / row.id / std::string(filename));
  }
  return out;
}

bool is_shared_asset_present(const fs::path& data_dir, std::string_view sha256, std::string_view filename) {
  return nonempty_size(models::shared_asset_path(data_dir, sha256, filename)).has_value();
}

Status link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail(fmt::format("couldn't create {}: {}", to.parent_path().string(), ec.message()));
  // Linking fails when the target name already exists or lies on another filesystem. The copy
  // covers both cases, replacing an empty leftover for instance. After a successful link both
  // names share the same bytes, so a write in place through one shows in the other.
  fs::create_hard_link(from, to, ec);
  if (!ec) return {};
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fmt::format("couldn't copy {} to {}: {}", from.string(), to.string(), ec.message()));
  return {};
}

// The context is taken by value and lives in the coroutine frame, but spec is a reference and must
// stay valid until the awaited step ends.
boost::asio::awaitable<Status> step_download_files(DownloadContext dc, const models::LlamaModelSpec& spec) {
  const std::string id = spec.id;
  dc.provisioner->set_step(id, LlamaProvisionStep::downloading_model);
  const auto targets = download_targets(spec, dc.data_dir, dc.hub_base_url);
  const auto model_dir = dc.data_dir / "models" / id;

  std::uint64_t on_disk = 0;
  for (const auto& t : targets) {
    if (auto size = nonempty_size(t.dest)) {
      on_disk += *size;
    } else {
      // Bytes of an interrupted transfer count as present, because the download resumes from them:
      // with 2 GB of a 5 GB file in the partial, this adds 2 GB.
      on_disk += size_or_zero(partial_path(t.dest));
    }
  }

  // The expected total: the catalog size of the weights, then each other file's size on disk or from the hub.
  std::uint64_t total = spec.size_bytes;
  for (std::size_t i = 1; i < targets.size(); ++i) {
    if (auto size = nonempty_size(targets[i].dest)) {
      total += *size;
      continue;
    }
    auto ask = [url = targets[i].url, limit = dc.head_limit] { return head_file_size(url, limit); };
    auto head = co_await async::on_blocking_pool(dc.blocking_pool, std::move(ask));
    if (head) {
      total += *head;
    } else {
      log_line(dc.log.get(), "warn",
               fmt::format("Couldn't determine the download size of {} \u2014 the free-space check will understate "
                           "what this needs by that file's size",
                           display_name_of(targets[i])));
    }
  }
  dc.provisioner->set_download_progress(id, on_disk, total);
  if (auto space = co_await check_disk_space(model_dir, total, on_disk); !space) co_return space;

  // Starts again from zero and counts finished files only. Partial bytes come in through the
  // progress callback, which gives the size of the whole partial file, resumed prefix included;
  // starting from on_disk would count them twice.
  std::uint64_t completed = 0;
  for (const auto& t : targets) {
    if (auto size = nonempty_size(t.dest)) {
      completed += *size;
      log_line(dc.log.get(), "info",
               fmt::format("{} already present on disk ({:.1f}GB) \u2014 skipping", t.dest.string(),
                           static_cast<double>(*size) / 1e9));
      continue;
    }
    if (t.shared_asset) {
      // Two models that share a projector fetch it one at a time: the later one finds the earlier one's copy
      // instead of writing the same partial file beside it.
      const auto shared =
          models::shared_asset_path(dc.data_dir, t.shared_asset->content_sha256, t.shared_asset->filename);
      // The claim lives until the end of this block, so the lock is held while the pool resolves
      // the file. The key is the path of the shared copy, which is where two models with the same
      // projector meet.
      auto claiming = dc.provisioner->shared_asset_locks().lock_or_cancelled(shared.string(), dc.cancel_signal);
      auto claim = co_await std::move(claiming);
      if (!claim) co_return fail("Setup was cancelled.");
      auto resolve = [dc, asset = *t.shared_asset] { return ensure_shared_asset(dc, asset); };
      auto resolved = co_await async::on_blocking_pool(dc.blocking_pool, std::move(resolve));
      if (!resolved) co_return resolved;
      completed += size_or_zero(t.dest);
      continue;
    }
    log_line(dc.log.get(), "info", fmt::format("Downloading {} from Hugging Face", t.url));
    auto provisioner = dc.provisioner;
    // The running sum is captured by value, as it stood before this file: after 5 GB of finished
    // files, a callback with 300 MB reports 5.3 GB.
    auto report = [provisioner, id, completed, total](std::uint64_t n) {
      provisioner->set_download_progress(id, completed + n, total);
    };
    auto transfer = [t, cancel = dc.cancel, report, settings = dc.transfer] {
      return download_one_file(t.url, t.dest, cancel, report, settings);
    };
    auto done = co_await async::on_blocking_pool(dc.blocking_pool, std::move(transfer));
    if (!done) co_return std::move(done).take_error();
    completed += size_or_zero(t.dest);
  }
  co_return Status{};
}

// Stops at the first bad target, with separate messages for a missing and an empty file. Lengths
// and digests are not compared here.
Status step_verify(LlamaProvisioner& provisioner, const models::LlamaModelSpec& spec, const fs::path& data_dir,
                   std::string_view hub_base) {
  provisioner.set_step(spec.id, LlamaProvisionStep::verifying);
  for (const auto& t : download_targets(spec, data_dir, hub_base)) {
    std::error_code ec;
    const auto size = fs::file_size(t.dest, ec);
    if (ec) return fail(fmt::format("{} is missing after download: {}", t.dest.string(), ec.message()));
    if (size == 0) return fail(fmt::format("{} is empty after download \u2014 try Set up again", t.dest.string()));
  }
  return {};
}

// The hub address stays at its default because only the destinations are read, and they don't
// depend on it.
bool installation_complete(const models::LlamaModelSpec& spec, const fs::path& data_dir) {
  for (const auto& t : download_targets(spec, data_dir)) {
    if (!nonempty_size(t.dest)) return false;
  }
  return true;
}

}  // namespace zv::llama_provision
