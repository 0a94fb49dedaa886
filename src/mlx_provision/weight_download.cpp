/*
 * Downloads a model's or drafter's weights by running a small Python script in the model's own
 * environment, and judges whether the files on disk are complete. Both public download steps fill
 * a `DownloadKind` and share `run_download`, which cleans up leftovers, checks space, starts the
 * child and then watches the directory's size, because that growth is its only sign of progress. A
 * clean exit is not enough for a model: `weight_shards_complete` compares the directory with the
 * shard index. The environment must already hold huggingface_hub, which the script imports.
 */
#include "mlx_provision/weight_download.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "async/blocking_pool.hpp"
#include "disk/disk_usage.hpp"
#include "engine/child_process.hpp"
#include "json/json.hpp"
#include "mlx_provision/child_tracking.hpp"
#include "mlx_provision/layout.hpp"
#include "mlx_provision/provision_common.hpp"
#include "util/path_check.hpp"
#include "util/text.hpp"

namespace zv::mlx_provision {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kScript = R"zv("""Fetches one model repository snapshot into a local directory for Zorvane.

The repository id and the target directory arrive as arguments, never as source text; whatever an earlier attempt
left in the directory is resumed.
"""
import sys
from huggingface_hub import snapshot_download
snapshot_download(repo_id=sys.argv[1], local_dir=sys.argv[2])
)zv";

constexpr auto kPollInterval = std::chrono::milliseconds(1500);
// Compared at each poll, so a stall is noticed at the first poll more than 90 seconds after the
// last growth: with growth at second 100, that is the first poll after second 190.
constexpr auto kStallLimit = std::chrono::seconds(90);
constexpr auto kTotalLimit = std::chrono::hours(8);

// A directory that doesn't exist yet counts as 0 bytes, which is the normal state before a first
// download.
std::uint64_t bytes_under(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir, ec) ? disk::dir_size_and_count(dir).bytes : 0;
}

// The model and drafter downloads differ only in these.
struct DownloadKind {
  bool drafter = false;
  std::string repo_id;
  std::uint64_t total = 0;
  std::string log_name;
  std::string start_line;
};

std::string stall_text(const DownloadKind& kind, std::uint64_t bytes, const fs::path& target) {
  const auto seconds = kStallLimit.count();
  if (kind.drafter) {
    return fmt::format(
        "the drafter download stalled \u2014 no progress for {}s (stuck at {:.1f}GB of {:.1f}GB). A "
        "dropped connection can do this with no clean error; try again.",
        seconds, gb(bytes), gb(kind.total));
  }
  // Separates a download that broke off among the weights from one that never completed a weight
  // file. The second text uses two decimals because the small files alone would show as 0.0GB.
  if (any_weight_file_completed(target)) {
    return fmt::format(
        "the download stalled \u2014 no progress for {}s (stuck at {:.1f}GB of {:.1f}GB). A dropped "
        "connection can do this with no clean error; try again.",
        seconds, gb(bytes), gb(kind.total));
  }
  return fmt::format(
      "no model weight file finished downloading \u2014 stalled after {}s with {:.2f}GB of {:.1f}GB on disk, and none "
      "of it is a completed weight file. Your connection is probably fine: the small config files download first and "
      "they are present. This is a known open issue; retrying sometimes works.",
      seconds, gb(bytes), gb(kind.total));
}

std::string overtime_text(const DownloadKind& kind, std::uint64_t bytes) {
  return fmt::format(
      "{} has been running for over {}h without finishing (stuck at {:.1f}GB of {:.1f}GB) \u2014 try "
      "again; if it repeats, the download is not completing rather than being slow.",
      kind.drafter ? "the drafter download" : "the download", kTotalLimit.count(), gb(bytes), gb(kind.total));
}

// Everything up to the spawn prepares the directory, the loop supervises the child, and the rest
// judges the result. Services, kind and paths are held by value, but `spec` is a reference that
// the awaiting caller must keep alive.
asio::awaitable<Status> run_download(DownloadServices s, const models::MlxModelSpec& spec, DownloadKind kind,
                                     fs::path venv, fs::path target) {
  const std::string& id = spec.id;
  auto& log = *s.log;
  s.provisioner->set_step(id, ProvisionStep::downloading_model);
  s.provisioner->set_current_asset(id, kind.drafter ? "drafter" : "model");
  // Runs before the directory is measured. Otherwise the partial files about to be deleted would
  // count as bytes already present, and the first progress value and the space check would be
  // wrong.
  if (const auto freed = clean_stale_hf_incomplete_files(target); freed > 0) {
    log_line(log, "info",
             fmt::format("Cleaned up {:.1f}GB of stale, unresumable partial-download temp files left by a previous "
                         "interrupted {}",
                         gb(freed), kind.drafter ? "drafter download" : "attempt"));
  }
  const std::uint64_t present = bytes_under(target);
  s.provisioner->set_download_progress(id, present, kind.total);
  auto space_check = check_disk_space(target, kind.total, present);
  if (auto space = co_await std::move(space_check); !space) co_return space;
  if (present > 0) {
    log_line(log, "info",
             kind.drafter ? "Resuming a previous drafter download"
                          : "Resuming from a previous download \u2014 huggingface_hub verifies what's already there, "
                            "not just its size");
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) co_return fail(fmt::format("couldn't create {}: {}", target.parent_path().string(), ec.message()));
  log_line(log, "info", kind.start_line);

  auto write = [dir = venv.parent_path()] { return write_download_script(dir); };
  // The error is only a placeholder, replaced either by the pool's result or by the text of an
  // exception it throws.
  Result<fs::path> script = fail("");
  try {
    script = co_await async::on_blocking_pool(s.blocking_pool, std::move(write));
  } catch (const std::exception& e) {
    script = fail(fmt::format("internal error writing the download script: {}", e.what()));
  }
  if (!script) co_return std::move(script).take_error();

  (void)take_download_cancelled(id);
  ensure_download_atexit_registered();
  // Repository id and target are passed as separate arguments, so no quoting is needed and neither
  // becomes part of the Python source.
  auto spawned = engine::spawn_with_drained_stderr(
      engine::SpawnCommand{.program = venv / "bin/python", .args = {script->string(), kind.repo_id, target.string()}},
      logs_dir(venv.parent_path()) / kind.log_name);
  if (!spawned) {
    co_return fail(
        fmt::format("failed to start the {} download: {}", kind.drafter ? "drafter" : "model", spawned.error()));
  }
  auto child = std::move(spawned).value();
  track_download_pid(id, child->child().pid());
  DownloadPidGuard guard(id);

  const auto deadline = s.clock->now_monotonic() + kTotalLimit;
  // The highest size seen, not the last one. If 4.0GB were present, a fall to 3.5GB and a climb to
  // 3.9GB would count as no progress; only more than 4.0GB resets the stall timer.
  std::uint64_t best = present;
  auto last_growth = s.clock->now_monotonic();
  for (;;) {
    // Serves as both the pause between polls and the exit check: it gives true as soon as the
    // child has ended.
    auto waiting = child->wait_exit(kPollInterval, s.clock);
    if (co_await std::move(waiting)) break;
    const auto bytes = bytes_under(target);
    s.provisioner->set_download_progress(id, bytes, kind.total);
    const auto now = s.clock->now_monotonic();
    if (bytes > best) {
      best = bytes;
      last_growth = now;
      continue;
    }
    const bool stalled = now - last_growth > kStallLimit;
    // Reached only on a poll without growth, since growth continues the loop above. If the stall
    // and the total limit hold together, the stall text is the one reported.
    if (!stalled && now < deadline) continue;
    // The child is stopped before returning, so that it doesn't go on writing into the directory
    // while a new attempt cleans and measures it.
    auto reaping = child->kill_and_reap(kReapLimit, s.clock);
    (void)co_await std::move(reaping);
    co_return fail(stalled ? stall_text(kind, bytes, target) : overtime_text(kind, bytes));
  }

  // Asked before the exit status is examined, so that a cancelled run is reported as cancelled and
  // not as a child that exited badly.
  if (take_download_cancelled(id)) co_return fail("Setup was cancelled.");
  const auto exit = child->child().try_wait().value_or("");
  if (exit != "exit status: 0") {
    co_return fail(fmt::format("{} download exited with {}: {}", kind.drafter ? "drafter" : "model", exit,
                               util::trim_ws(child->tail()->snapshot())));
  }
  // Measured again because the last value from the loop can be a whole poll interval old, or
  // missing if the child ended within the first one.
  const auto bytes = bytes_under(target);
  s.provisioner->set_download_progress(id, bytes, kind.total);
  if (kind.drafter) {
    log_line(log, "ok",
             fmt::format("Downloaded {}'s drafter ({:.2f}GB) to {}", spec.display_name, gb(bytes), target.string()));
    co_return Status{};
  }
  if (auto complete = weight_shards_complete(target); !complete) {
    co_return fail(
        fmt::format("the download finished but the weights are incomplete ({}) \u2014 run Set up again to "
                    "resume",
                    complete.error()));
  }
  log_line(log, "ok", fmt::format("Downloaded {} ({:.1f}GB) to {}", kind.repo_id, gb(bytes), target.string()));
  co_return Status{};
}

}  // namespace

// Rewrites the script in full on each run, so a stale or damaged copy doesn't survive.
Result<fs::path> write_download_script(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("couldn't create {}: {}", dir.string(), ec.message()));
  const auto path = dir / kDownloadScriptName;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << kScript;
  // Closing flushes the buffer, so the stream is tested afterwards; a full disk may show up only
  // at this point.
  out.close();
  if (!out)
    return fail(fmt::format("couldn't write the download script to {}: {}", path.string(), std::strerror(errno)));
  return path;
}

asio::awaitable<Status> step_download_model(DownloadServices services, const models::MlxModelSpec& spec, fs::path venv,
                                            fs::path target) {
  // `total` comes from the catalog and not from the server. It feeds the progress display and the
  // space check, while completeness is judged from the files themselves.
  DownloadKind kind{
      .drafter = false,
      .repo_id = spec.repo_id,
      .total = spec.size_bytes,
      .log_name = fmt::format("mlx_provision_download_{}_stderr.log", spec.id),
      .start_line = fmt::format("Downloading {} from Hugging Face (~{:.1f}GB)", spec.repo_id, gb(spec.size_bytes))};
  co_return co_await run_download(std::move(services), spec, std::move(kind), std::move(venv), std::move(target));
}

asio::awaitable<Status> step_download_drafter(DownloadServices services, const models::MlxModelSpec& spec,
                                              const models::DrafterSpec& drafter, fs::path venv, fs::path target) {
  DownloadKind kind{
      .drafter = true,
      .repo_id = drafter.repo_id,
      .total = drafter.size_bytes,
      .log_name = fmt::format("mlx_provision_dflash2_download_{}_stderr.log", spec.id),
      .start_line = fmt::format("Downloading {}'s {} drafter ({}, ~{:.2f}GB)", spec.display_name,
                                models::to_string(drafter.kind), drafter.repo_id, gb(drafter.size_bytes))};
  co_return co_await run_download(std::move(services), spec, std::move(kind), std::move(venv), std::move(target));
}

// Walks the library's bookkeeping directory with an explicit stack and returns the bytes freed. A
// missing or unreadable directory is passed over, so a first download gives 0. Symbolic links are
// neither followed nor removed, which keeps the deletion inside the tree.
std::uint64_t clean_stale_hf_incomplete_files(const fs::path& dir) {
  std::uint64_t freed = 0;
  std::vector<fs::path> stack{dir / ".cache" / "huggingface" / "download"};
  while (!stack.empty()) {
    const auto current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      const auto status = it->symlink_status(type_ec);
      if (type_ec || fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
        continue;
      }
      const auto ext = it->path().extension();
      // The .metadata records go along with the partial files, so the library has no note from the
      // earlier attempt to rely on for files that are already there.
      if (ext != ".incomplete" && ext != ".metadata") continue;
      std::error_code size_ec;
      const auto size = fs::file_size(it->path(), size_ec);
      std::error_code remove_ec;
      // The size has to be read before the file is removed. If it couldn't be read, the file is
      // still deleted but adds 0 to the sum.
      if (fs::remove(it->path(), remove_ec)) freed += size_ec ? 0 : size;
    }
  }
  return freed;
}

// Looks at the top level only. "a.safetensors" with content counts; "a.safetensors.incomplete" and
// "model.safetensors.index.json" don't, since just the last extension is compared.
bool any_weight_file_completed(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".safetensors") continue;
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    if (!size_ec && size > 0) return true;
  }
  return false;
}

// With an index, the shards it names must exist with content, and no other .safetensors file may
// lie beside them. Without one, a non-empty model.safetensors is enough, or failing that any
// non-empty weight file. Only presence and size are tested, not the contents.
Status weight_shards_complete(const fs::path& dir) {
  const auto index = dir / "model.safetensors.index.json";
  std::error_code ec;
  if (!fs::is_regular_file(index, ec)) {
    const auto single = dir / "model.safetensors";
    if (fs::exists(single, ec)) {
      const auto size = fs::file_size(single, ec);
      if (!ec && size > 0) return {};
      return fail("model.safetensors is empty");
    }
    if (any_weight_file_completed(dir)) return {};
    return fail("no weight files present");
  }
  std::ifstream in(index, std::ios::binary);
  if (!in) return fail(fmt::format("could not read {}: {}", index.string(), std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = json::parse(text);
  if (!parsed) return fail(fmt::format("{} is not valid JSON: {}", index.string(), parsed.error()));
  const json::Value& doc = *parsed;
  // A document that isn't an object gives the end iterator, so it shares the "no weight_map" error
  // with a missing key.
  const auto found = doc.is_object() ? doc.find("weight_map") : doc.end();
  if (found == doc.end() || !found->is_object()) return fail(fmt::format("{} has no weight_map", index.string()));
  // The map goes from tensor to shard, and many tensors share a shard. The set reduces it to
  // distinct files: three tensors in two shards give two names.
  std::set<std::string> names;
  for (const auto& [key, value] : found->items()) {
    if (value.is_string()) names.insert(value.get<std::string>());
  }
  if (names.empty()) return fail(fmt::format("{} names no shards", index.string()));
  // The names come from a downloaded file, so they are all checked before the first one is joined
  // to the directory.
  for (const auto& name : names) {
    if (!util::is_safe_path_component(name)) {
      return fail(fmt::format("{} names an unsafe shard path {}", index.string(), util::debug_str(name)));
    }
  }
  std::vector<std::string> missing;
  for (const auto& name : names) {
    std::error_code size_ec;
    const auto size = fs::file_size(dir / name, size_ec);
    // An absent file and an empty one are treated alike: of four shards with one absent and one of
    // 0 bytes, the message says "2 of 4".
    if (size_ec || size == 0) missing.push_back(name);
  }
  if (!missing.empty()) {
    return fail(fmt::format("{} of {} weight shard(s) missing or empty: {}", missing.size(), names.size(),
                            fmt::join(missing, ", ")));
  }
  std::vector<std::string> stale;
  fs::directory_iterator it(dir, ec);
  // The named shards have already passed at this point, so a directory that can't be listed only
  // skips the search for extra files.
  if (ec) return {};
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.size() >= 12 && name.ends_with(".safetensors") && !names.contains(name)) stale.push_back(name);
  }
  if (!stale.empty()) {
    return fail(
        fmt::format("{} weight shard(s) on disk are not named by the index (a stale file from a prior "
                    "revision?): {}",
                    stale.size(), fmt::join(stale, ", ")));
  }
  return {};
}

// Weights alone don't make a drafter usable here: config.json must be there as a regular file too.
bool drafter_complete(const fs::path& dir) {
  std::error_code ec;
  return weight_shards_complete(dir).ok() && fs::is_regular_file(dir / "config.json", ec);
}

}  // namespace zv::mlx_provision
