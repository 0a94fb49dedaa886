/*
 * Runs the set-up and the environment repair of a model as coroutines over child processes. Both
 * tasks take a claim that is already held, go through the numbered steps, each stopping the run at
 * its first error, and record the outcome in the shared provisioner before the claim is released.
 * Set-up builds the environment in its final place and then downloads weights with it; repair
 * builds and verifies beside the live environment and renames at the end. Steps take services and
 * spec by reference, so the task that awaits them must keep both alive.
 */
#include "mlx_provision/setup_pipeline.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "async/blocking_pool.hpp"
#include "engine/child_process.hpp"
#include "llama_provision/hub_transfer.hpp"
#include "mlx_provision/child_tracking.hpp"
#include "mlx_provision/engine_patch.hpp"
#include "mlx_provision/layout.hpp"
#include "mlx_provision/provision_common.hpp"
#include "mlx_provision/weight_download.hpp"
#include "outbound/outbound_http.hpp"
#include "platform/tool_runner.hpp"
#include "state/app_state.hpp"
#include "util/write_all.hpp"

#ifndef ZV_UV_INSTALLER_SHA256
#define ZV_UV_INSTALLER_SHA256 ""
#endif

namespace zv::mlx_provision {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Bounds two separate waits: the download of the installer script and later the run of that
// script.
constexpr std::chrono::seconds kInstallerLimit{300};
// 4 << 20 is 4,194,304 bytes, 4 MiB.
constexpr std::size_t kInstallerBodyCap = 4 << 20;

// The installer script, downloaded whole and checked against the pinned digest before anything runs it: the
// download's own error when it fails.
Result<std::string> download_uv_installer(const std::string& url, const std::string& pinned_sha256) {
  outbound::HttpRequest request{.url = url, .timeout = kInstallerLimit, .stall = std::chrono::seconds(60)};
  auto reply = outbound::fetch(request, kInstallerBodyCap);
  if (!reply) return fail(fmt::format("couldn't download the uv installer from {}: {}", url, reply.error()));
  if (reply->head.status < 200 || reply->head.status > 299) {
    return fail(fmt::format("couldn't download the uv installer from {}: the server answered {}", url,
                            reply->head.status_text()));
  }
  // Computed before the pin is looked at, because both refusals below name the digest that was
  // received.
  const std::string got = llama_provision::sha256_hex(reply->body);
  if (pinned_sha256.empty()) {
    return fail(fmt::format(
        "the uv installer downloaded from {} (sha256 {}) can't be checked: this build pins no digest for it "
        "\u2014 refusing to run it; install uv yourself and set up again",
        url, got));
  }
  // Compared as plain text, so the pin has to be written in the same lower-case hex form as the
  // computed digest.
  if (got != pinned_sha256) {
    return fail(fmt::format(
        "the uv installer downloaded from {} doesn't match its pinned digest (expected sha256 {}, got {}) \u2014 "
        "refusing to run it",
        url, pinned_sha256, got));
  }
  return std::move(reply->body);
}

// Writes the script where only this user can read it.
Status write_installer(const fs::path& path, std::string_view script) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the script
  // isn't written through one. O_TRUNC drops a longer leftover, and O_CLOEXEC keeps the descriptor
  // out of child programs.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return fail(fmt::format("couldn't write the uv installer to {}: {}", path.string(), std::strerror(errno)));
  Status written = util::write_all(fd, script);
  // A delayed write error can surface at close, so its result counts too. The close runs in either
  // case, and an earlier write error is kept over the one from closing.
  if (::close(fd) != 0 && written) written = fail(std::strerror(errno));
  if (!written) return fail(fmt::format("couldn't write the uv installer to {}: {}", path.string(), written.error()));
  return {};
}

// Downloads, checks and stores the installer: the script's path.
asio::awaitable<Result<fs::path>> fetch_uv_installer(const SetupServices& s) {
  const fs::path script = data_dir_of(s.base) / fmt::format(".uv-installer-{}.sh", ::getpid());
  // Owns copies of what it needs because it runs on another thread. The result of creating the
  // directory is not looked at: if the directory is missing, opening the script fails and reports
  // it.
  auto fetch = [url = s.uv_installer_url, pinned = s.uv_installer_sha256, script]() -> Result<fs::path> {
    auto body = download_uv_installer(url, pinned);
    if (!body) return std::move(body).take_error();
    std::error_code ec;
    fs::create_directories(script.parent_path(), ec);
    if (auto written = write_installer(script, *body); !written) return std::move(written).take_error();
    return script;
  };
  co_return co_await async::on_blocking_pool(s.blocking_pool, std::move(fetch));
}

// A missing binary, a failed start and a non-zero exit all count as "doesn't run", which leads
// `step_1_ensure_uv` to install.
asio::awaitable<bool> uv_runs(const fs::path& uv, const std::shared_ptr<const Clock>& clock) {
  auto run = platform::run_tool(uv, {"--version"}, {.time_limit = kNoTimeLimit}, clock);
  co_return (co_await std::move(run)).succeeded();
}

bool has_dflash2_drafter(const models::MlxModelSpec& spec) {
  return spec.drafter && spec.drafter->kind == models::DrafterKind::dflash2;
}

DownloadServices download_services(const SetupServices& s) {
  return {.provisioner = s.provisioner, .log = s.log, .clock = s.clock, .blocking_pool = s.blocking_pool};
}

// Replaces the live environment by renames, so `venv`, `staged` and `old` should be siblings on
// one file system, as `repair_sibling_path` makes them. A leftover `old` goes first, since a
// directory can't be renamed onto one that has content. The previous environment is deleted only
// after the new one is in place, and an error in that last deletion doesn't fail the repair.
asio::awaitable<Status> swap_in(const fs::path& venv, const fs::path& staged, const fs::path& old) {
  std::error_code ec;
  fs::remove_all(old, ec);
  // With no live environment there is nothing to move aside, and the staged one is simply moved
  // in.
  if (fs::exists(venv, ec)) {
    fs::rename(venv, old, ec);
    if (ec) co_return fail(fmt::format("couldn't move the old environment aside: {}", ec.message()));
  }
  fs::rename(staged, venv, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(old, venv, ignored);
    co_return fail(fmt::format("couldn't move the rebuilt environment into place (the previous one was restored): {}",
                               ec.message()));
  }
  fs::remove_all(old, ec);
  co_return Status{};
}

asio::awaitable<Status> repair_inner(const SetupServices& s, const models::MlxModelSpec& spec) {
  auto ensuring = step_1_ensure_uv(s, spec);
  auto uv = co_await std::move(ensuring);
  if (!uv) co_return std::move(uv).take_error();
  const auto venv = venv_path(s.base, spec);
  const auto staged = repair_sibling_path(venv, "new");
  std::error_code ec;
  if (fs::exists(staged, ec)) {
    fs::remove_all(staged, ec);
    if (ec)
      co_return fail(fmt::format("couldn't clear the staging environment at {}: {}", staged.string(), ec.message()));
  }
  auto creating = step_2_create_venv(s, spec, *uv, staged);
  if (auto created = co_await std::move(creating); !created) co_return created;
  auto installing = step_3_install_packages(s, spec, *uv, staged);
  if (auto installed = co_await std::move(installing); !installed) co_return installed;
  // Patching and verifying happen on the staged copy. An error up to here returns before
  // `swap_in`, so the live environment hasn't been touched.
  auto verifying = patch_and_verify(*s.provisioner, spec, *s.log, staged, s.clock);
  if (auto verified = co_await std::move(verifying); !verified) co_return verified;
  co_return co_await swap_in(venv, staged, repair_sibling_path(venv, "old"));
}

// One path per model: the uv installer, `uv venv` and `uv pip install` all send their standard
// error to this file.
fs::path setup_log_path(const fs::path& logs, std::string_view model_id) {
  return logs / fmt::format("mlx_provision_setup_{}_stderr.log", model_id);
}

}  // namespace

std::string_view default_uv_installer_sha256() { return ZV_UV_INSTALLER_SHA256; }

// `what` and `exit_what` are views that are still read after the wait, so they must outlive the
// coroutine; the callers pass string literals. `what` names the command when it can't be run,
// `exit_what` when it ends badly.
asio::awaitable<Status> run_setup_child(std::string model_id, fs::path uv, std::vector<std::string> args, fs::path logs,
                                        std::shared_ptr<const Clock> clock, std::string_view what,
                                        std::string_view exit_what) {
  ensure_setup_atexit_registered();
  auto spawned = engine::spawn_with_drained_stderr(engine::SpawnCommand{.program = uv, .args = std::move(args)},
                                                   setup_log_path(logs, model_id));
  if (!spawned) co_return fail(fmt::format("failed to run {}: {}", what, spawned.error()));
  auto child = std::move(spawned).value();
  track_setup_pid(model_id, child->child().pid());
  SetupPidGuard guard(model_id);
  auto waiting = child->wait_exit(kNoTimeLimit, clock);
  if (!co_await std::move(waiting)) co_return fail(fmt::format("failed to run {}: {}", what, "the wait ended early"));
  const auto exit = child->child().try_wait().value_or("");
  // Success is exactly this text. An unknown status becomes an empty string and so fails, as does
  // a non-zero exit.
  if (exit != "exit status: 0") co_return fail(fmt::format("{} exited with {}", exit_what, exit));
  co_return Status{};
}

// Tries uv at its expected path first and installs it only when `--version` fails there. The
// returned path is the same in both cases, since the installer's result is checked at that path.
asio::awaitable<Result<fs::path>> step_1_ensure_uv(const SetupServices& s, const models::MlxModelSpec& spec) {
  s.provisioner->set_step(spec.id, ProvisionStep::checking_uv);
  auto uv = uv_binary_path();
  if (!uv) co_return std::move(uv).take_error();
  if (co_await uv_runs(*uv, s.clock)) co_return *uv;
  s.provisioner->set_step(spec.id, ProvisionStep::installing_uv);
  log_line(*s.log, "info", "uv not found \u2014 installing it now");
  auto fetching = fetch_uv_installer(s);
  auto script = co_await std::move(fetching);
  if (!script) co_return std::move(script).take_error();
  // A local destructor removes the script on each way out of the coroutine: success, an early
  // error return, an exception or the task being destroyed while it waits.
  struct RemoveScript {
    fs::path path;
    ~RemoveScript() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove_script{*script};
  auto spawned =
      engine::spawn_with_drained_stderr(engine::SpawnCommand{.program = "/bin/sh", .args = {script->string()}},
                                        setup_log_path(logs_dir(s.base), spec.id));
  if (!spawned) co_return fail(fmt::format("failed to run the uv installer: {}", spawned.error()));
  auto installer = std::move(spawned).value();
  // Unlike the children of `run_setup_child`, this one has a time limit. When 300 seconds pass it
  // is killed and reaped before the error is returned, so it isn't left running behind a failed
  // set-up.
  auto waiting = installer->wait_exit(kInstallerLimit, s.clock);
  if (!co_await std::move(waiting)) {
    auto reaping = installer->kill_and_reap(kReapLimit, s.clock);
    (void)co_await std::move(reaping);
    co_return fail(
        fmt::format("the uv installer didn't finish within {}s \u2014 check your network connection and try "
                    "again",
                    kInstallerLimit.count()));
  }
  const auto exit = installer->child().try_wait().value_or("");
  if (exit != "exit status: 0") co_return fail(fmt::format("uv installer exited with {}", exit));
  // An exit status of 0 doesn't show that uv landed where this program looks for it, so the binary
  // is run once more.
  if (co_await uv_runs(*uv, s.clock)) co_return *uv;
  co_return fail(fmt::format("uv installer reported success but {} still isn't runnable", uv->string()));
}

// Deletes whatever stands at `venv` before building. The paths are taken by value so that they
// live in the coroutine across its suspensions.
asio::awaitable<Status> step_2_create_venv(const SetupServices& s, const models::MlxModelSpec& spec, fs::path uv,
                                           fs::path venv) {
  s.provisioner->set_step(spec.id, ProvisionStep::creating_venv);
  std::error_code ec;
  // `symlink_status` looks at the link itself, so a dangling symbolic link is found as well.
  // `remove_all` then removes the link and not what it points to.
  if (fs::exists(fs::symlink_status(venv, ec))) {
    log_line(*s.log, "info", "Removing a previous partial/stale environment before provisioning fresh");
    fs::remove_all(venv, ec);
    if (ec)
      co_return fail(fmt::format("couldn't remove the existing environment at {}: {}", venv.string(), ec.message()));
  }
  fs::create_directories(venv.parent_path(), ec);
  if (ec) co_return fail(fmt::format("couldn't create {}: {}", venv.parent_path().string(), ec.message()));
  // `--relocatable` matters for the repair, which builds at "<name>.new" and later renames the
  // directory to its final name.
  std::vector<std::string> args{"venv", "--relocatable", "--python", "3.12", venv.string()};
  co_return co_await run_setup_child(spec.id, uv, std::move(args), logs_dir(s.base), s.clock, "uv venv", "uv venv");
}

asio::awaitable<Status> step_3_install_packages(const SetupServices& s, const models::MlxModelSpec& spec, fs::path uv,
                                                fs::path venv) {
  s.provisioner->set_step(spec.id, ProvisionStep::installing_packages);
  log_line(*s.log, "info", "Installing mlx-vlm and its dependencies (this is the slow step on a cold cache)");
  const bool dflash = has_dflash2_drafter(spec);
  if (dflash) {
    log_line(*s.log, "info",
             fmt::format("Also installing dflash-mlx, pinned to commit {} (task #677)", s.dflash.short_commit()));
  }
  // Naming the environment's own interpreter makes uv install into that environment and not into
  // one it would find by itself. The same function therefore serves the live and the staged path.
  std::vector<std::string> args{"pip", "install", "--python", (venv / "bin/python").string()};
  for (auto& requirement : pinned_package_args(dflash, s.dflash)) args.push_back(std::move(requirement));
  co_return co_await run_setup_child(spec.id, uv, std::move(args), logs_dir(s.base), s.clock, "uv pip install",
                                     "uv pip install");
}

// The order is fixed by what each step uses: uv creates the environment, the packages go into it,
// and its Python then runs the downloads. Verification comes last. Step 2 discards an earlier
// environment, whereas the download resumes from files it finds in the weights directory.
asio::awaitable<Status> run_inner(const SetupServices& s, const models::MlxModelSpec& spec, bool preserve_thinking) {
  auto ensuring = step_1_ensure_uv(s, spec);
  auto uv = co_await std::move(ensuring);
  if (!uv) co_return std::move(uv).take_error();
  const auto venv = venv_path(s.base, spec);
  auto creating = step_2_create_venv(s, spec, *uv, venv);
  if (auto created = co_await std::move(creating); !created) co_return created;
  auto installing = step_3_install_packages(s, spec, *uv, venv);
  if (auto installed = co_await std::move(installing); !installed) co_return installed;
  const auto weights = model_dir(s.base, spec);
  auto downloading = step_download_model(download_services(s), spec, venv, weights);
  if (auto downloaded = co_await std::move(downloading); !downloaded) co_return downloaded;
  if (spec.drafter) {
    const auto dir = drafter_dir(s.base, *spec.drafter);
    // No directory means that the drafter would share the model's own, which this pipeline doesn't
    // support. It is an error in the catalog entry, so another attempt gives the same result.
    if (!dir) {
      co_return fail(
          fmt::format("{}'s drafter has DrafterStorage::SameDirAsBaseModel -- MLX drafters must use "
                      "DrafterStorage::OwnDirectory (see provider_shared::DrafterStorage's own doc comment)",
                      spec.display_name));
    }
    auto drafting = step_download_drafter(download_services(s), spec, *spec.drafter, venv, *dir);
    if (auto drafted = co_await std::move(drafting); !drafted) co_return drafted;
  }
  // Has to follow the download, which writes into the same directory.
  write_pinned_chat_template(weights, spec, preserve_thinking, *s.log);
  co_return co_await patch_and_verify(*s.provisioner, spec, *s.log, venv, s.clock);
}

// `spec` is a bare pointer and must stay valid until the task ends. The preserve-thinking setting
// is read once at the start, so changing it during the run doesn't affect the template this run
// writes.
asio::awaitable<void> run_setup_task(SetupServices s, std::shared_ptr<state::AppState> state,
                                     const models::MlxModelSpec* spec) {
  ClaimRelease release{s.provisioner, spec->id};
  const bool preserve = state->mlx_preserve_thinking_in_history(spec->id);
  log_line(*s.log, "info", fmt::format("Starting provisioning for {}", spec->display_name));
  Status outcome;
  // An exception is turned into an ordinary failure. Otherwise the claim would be released while
  // the status still showed a step in progress.
  try {
    outcome = co_await run_inner(s, *spec, preserve);
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  }
  if (outcome) {
    s.provisioner->set_step(spec->id, ProvisionStep::done);
    log_line(*s.log, "ok",
             fmt::format("{} is ready \u2014 environment provisioned and caching fix verified", spec->display_name));
  } else {
    // The earlier environment may already have been deleted by step 2, so the recorded version no
    // longer describes anything. `set_failed` alone would leave it standing.
    s.provisioner->clear_installed_version(spec->id);
    s.provisioner->set_failed(spec->id, outcome.error());
    log_line(*s.log, "error", fmt::format("Provisioning failed: {}", outcome.error()));
  }
}

// "/data/env/m1" with "new" gives "/data/env/m1.new". "/data/env/" has an empty last component, so
// it gives "/data/env/venv.new".
fs::path repair_sibling_path(const fs::path& path, std::string_view suffix) {
  auto name = path.filename().string();
  if (name.empty() || name == "." || name == "..") name = "venv";
  return path.parent_path() / fmt::format("{}.{}", name, suffix);
}

asio::awaitable<void> run_repair_task(SetupServices s, const models::MlxModelSpec* spec) {
  ClaimRelease release{s.provisioner, spec->id};
  log_line(*s.log, "info",
           fmt::format("Rebuilding {}'s Python environment (the downloaded model is kept)", spec->display_name));
  Status outcome;
  try {
    outcome = co_await repair_inner(s, *spec);
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  }
  if (outcome) {
    s.provisioner->set_step(spec->id, ProvisionStep::done);
    log_line(*s.log, "ok",
             fmt::format("{} rebuilt on mlx-vlm {} \u2014 environment verified", spec->display_name, MLX_VLM_VERSION));
  } else {
    // In contrast to a failed set-up, the installed version isn't cleared here, because the old
    // environment is kept.
    s.provisioner->set_failed(spec->id, outcome.error());
    log_line(*s.log, "error", fmt::format("Repair failed, previous environment left intact: {}", outcome.error()));
  }
}

}  // namespace zv::mlx_provision
