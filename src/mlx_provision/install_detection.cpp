/*
 * Works out from the disk whether a model was already set up, and brings its provisioning status
 * in line with what is found. Detection goes from cheap to costly: files present, size and shards
 * complete, then the check program. If that check fails but the package still imports, the source
 * patch is applied again and the check repeated. All of this runs under the model's set-up claim,
 * and each outcome leaves the step at idle or done. The readiness query is separate: it takes no
 * claim, starts no process and changes no status.
 */
#include "mlx_provision/install_detection.hpp"

#include <fmt/format.h>

#include <chrono>

#include "disk/disk_usage.hpp"
#include "mlx_provision/engine_patch.hpp"
#include "mlx_provision/layout.hpp"
#include "mlx_provision/provision_common.hpp"
#include "mlx_provision/weight_download.hpp"
#include "platform/tool_runner.hpp"

namespace zv::mlx_provision {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// A weaker test than verify_install: it needs neither the marker nor a rendered template. Passing
// here after the full check failed means that the environment itself works, so patching may be
// enough and a rebuild can be avoided.
asio::awaitable<bool> package_imports(const fs::path& venv, const std::shared_ptr<const Clock>& clock) {
  auto run = platform::run_tool(venv / "bin/python", {"-c", "import mlx_vlm"}, {.time_limit = kNoTimeLimit}, clock);
  co_return (co_await std::move(run)).succeeded();
}

// Steps after the claim; every road ends with the claim released by the caller.
asio::awaitable<void> detect_claimed(MlxProvisioner& provisioner, const models::MlxModelSpec& spec,
                                     const fs::path& base, log::LogStore& log,
                                     const std::shared_ptr<const Clock>& clock) {
  const auto& id = spec.id;
  const auto venv = venv_path(base, spec);
  const auto weights = model_dir(base, spec);
  std::error_code ec;
  // Without an interpreter or a weights directory there is no install to judge, so this ends
  // quietly, with no log line. A file system error counts as missing, as `ec` keeps the calls from
  // throwing.
  if (!fs::exists(venv / "bin/python", ec) || !fs::exists(weights, ec)) {
    provisioner.set_step(id, ProvisionStep::idle);
    provisioner.clear_installed_version(id);
    co_return;
  }
  const std::uint64_t bytes = disk::dir_size_and_count(weights).bytes;
  const auto shards = weight_shards_complete(weights);
  std::string partial;
  // Nine tenths of the expected size, rounded down. Dividing first keeps the product from
  // overflowing, and the second term restores what the division drops: for 25 bytes it is 2 * 9 +
  // 5 * 9 / 10 = 18 + 4 = 22. The tenth of slack means that size alone doesn't prove completeness,
  // hence the shard check after it.
  if (bytes < spec.size_bytes / 10 * 9 + spec.size_bytes % 10 * 9 / 10) {
    partial = fmt::format("{:.1f}GB of {:.1f}GB", gb(bytes), gb(spec.size_bytes));
  } else if (!shards) {
    partial = fmt::format("weights incomplete: {}", shards.error());
  }
  // An empty `partial` means that both tests passed. When both fail, the size is the reason given.
  if (!partial.empty()) {
    // The status is complete before the line announces it: a reader that sees the line sees the progress.
    provisioner.set_step(id, ProvisionStep::idle);
    provisioner.set_download_progress(id, bytes, spec.size_bytes);
    provisioner.clear_installed_version(id);
    log_line(log, "info",
             fmt::format("Found a partial install at {} ({}) \u2014 leaving status at idle so Set up can finish it",
                         weights.string(), partial));
    co_return;
  }
  provisioner.set_step(id, ProvisionStep::verifying);
  auto verifying = verify_install(venv, clock);
  auto version = co_await std::move(verifying);
  if (version) {
    // A different version is only a warning. The install has passed the check, so it is still
    // marked done and stays usable.
    if (*version != MLX_VLM_VERSION) {
      log_line(log, "warn",
               fmt::format("{0} is running mlx_vlm {1}, but this Zorvane build pins {2}. Existing environments are not "
                           "rebuilt automatically, so this model keeps the older runtime until you run Set up again "
                           "for it. Measurements taken on it are not comparable with models on {2}.",
                           spec.display_name, *version, MLX_VLM_VERSION));
    }
    provisioner.set_installed_version(id, *version);
    provisioner.set_step(id, ProvisionStep::done);
    log_line(
        log, "ok",
        fmt::format("Found an already-complete install from a previous run ({}) \u2014 verified and ready, no need "
                    "to set up again",
                    spec.display_name));
    co_return;
  }
  // The full check failed; this decides whether the environment is beyond repair here or worth
  // patching.
  if (!co_await package_imports(venv, clock)) {
    provisioner.set_step(id, ProvisionStep::idle);
    log_line(log, "warn",
             fmt::format("Found files from a previous install at {} but verification failed ({}) \u2014 Set up will "
                         "recreate it cleanly",
                         venv.string(), version.error()));
    co_return;
  }
  provisioner.set_step(id, ProvisionStep::applying_patch);
  // Gathers three kinds of failure into one text: no site-packages found, a read or write error,
  // and target text missing from either file.
  std::string patch_error;
  if (auto site = find_mlx_vlm_site_packages(venv); !site) {
    patch_error = site.error();
  } else if (auto matched = patch_both_files(*site); !matched) {
    // Both files have to match. An environment whose files still carry the patch, and which failed
    // the check for another reason, has no target text left and so also ends at idle.
    patch_error = matched.error();
  } else if (!matched->first || !matched->second) {
    patch_error = patch_target_missing_text(matched->first, matched->second);
  }
  if (!patch_error.empty()) {
    provisioner.set_step(id, ProvisionStep::idle);
    log_line(log, "warn",
             fmt::format("Found files from a previous install at {} \u2014 mlx_vlm imports fine but reapplying the "
                         "caching fix failed ({}), likely because mlx-vlm's internals changed since {} \u2014 Set up "
                         "will recreate it cleanly",
                         venv.string(), patch_error, MLX_VLM_VERSION));
    co_return;
  }
  log_line(log, "ok", "Reapplied the cross-turn caching fix to the fresh install");
  auto reverifying = verify_install(venv, clock);
  // A written patch is not yet proof. The check runs again because the first failure may have had
  // a further cause, such as a chat template that doesn't render.
  auto second = co_await std::move(reverifying);
  if (!second) {
    provisioner.set_step(id, ProvisionStep::idle);
    log_line(log, "warn",
             fmt::format("Found files from a previous install at {} \u2014 mlx_vlm imports fine but re-verification "
                         "still failed after reapplying the patch ({}) \u2014 Set up will recreate it cleanly",
                         venv.string(), second.error()));
    co_return;
  }
  provisioner.set_installed_version(id, *second);
  provisioner.set_step(id, ProvisionStep::done);
  log_line(log, "ok",
           fmt::format("Found an install of {} whose caching fix had been stripped out from under it (mlx_vlm imports "
                       "fine, but our patch was gone) \u2014 reapplied it automatically, ready to use",
                       spec.display_name));
}

}  // namespace

// Returns at once, with nothing examined, when the claim can't be had, so it doesn't disturb a
// set-up under way. `spec` is a reference and must outlive the coroutine; the other arguments are
// held by value.
asio::awaitable<void> detect_existing_installation(std::shared_ptr<MlxProvisioner> provisioner,
                                                   const models::MlxModelSpec& spec, fs::path base,
                                                   std::shared_ptr<log::LogStore> log,
                                                   std::shared_ptr<const Clock> clock) {
  if (!provisioner->try_start(spec.id)) co_return;
  // Declared right after the claim is won, so that leaving by any path, an exception included,
  // lets go of it, and only after detect_claimed has set the final step.
  ClaimRelease release{provisioner, spec.id};
  co_await detect_claimed(*provisioner, spec, base, *log, clock);
}

// An empty list means that both files exist, not that the install was verified: config.json stands
// in for the weights, and neither size nor shards are looked at. The two tests are independent, so
// a model with nothing on disk gets both reasons at once.
std::vector<std::string> readiness_blockers(const models::MlxModelSpec& spec, const fs::path& base) {
  std::vector<std::string> reasons;
  const auto weights = model_dir(base, spec);
  std::error_code ec;
  if (!fs::exists(weights / "config.json", ec)) {
    reasons.push_back(fmt::format("the model weights aren't downloaded yet ({})", weights.string()));
  }
  const auto python = venv_path(base, spec) / "bin/python";
  if (!fs::exists(python, ec)) {
    reasons.push_back(fmt::format("this model's Python environment hasn't been created \u2014 run Set up (expected {})",
                                  python.string()));
  }
  return reasons;
}

}  // namespace zv::mlx_provision
