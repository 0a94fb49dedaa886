#include "mlx_provision/drafter_provision.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "async/finished_within.hpp"
#include "mlx_provision/child_tracking.hpp"
#include "mlx_provision/dflash_install.hpp"
#include "mlx_provision/layout.hpp"
#include "mlx_provision/provision_common.hpp"

namespace zv::mlx_provision {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

long long whole_minutes(std::chrono::nanoseconds limit) {
  return std::chrono::duration_cast<std::chrono::minutes>(limit).count();
}

// `task`'s status, or none when it did not end within `limit` (it then goes on in the background).
asio::awaitable<std::optional<Status>> within(const DownloadServices& s, asio::awaitable<Status> task,
                                              std::chrono::nanoseconds limit) {
  auto outcome = std::make_shared<std::optional<Status>>();
  auto run = [](asio::awaitable<Status> inner, std::shared_ptr<std::optional<Status>> out) -> asio::awaitable<void> {
    *out = co_await std::move(inner);
  };
  auto executor = co_await asio::this_coro::executor;
  auto waiting = async::finished_within(executor, run(std::move(task), outcome), s.clock, limit);
  if (!co_await std::move(waiting)) co_return std::nullopt;
  co_return std::move(*outcome);
}

asio::awaitable<Status> download(const DownloadServices& s, const models::MlxModelSpec& spec, const fs::path& venv,
                                 const fs::path& dir, std::chrono::nanoseconds limit) {
  auto downloading = within(s, step_download_drafter(s, spec, *spec.drafter, venv, dir), limit);
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) {
    (void)cancel_download(spec.id);
    co_return fail(
        fmt::format("the drafter download exceeded its {} min budget and was cancelled", whole_minutes(limit)));
  }
  if (!*downloaded) co_return std::move(*downloaded);
  if (auto complete = weight_shards_complete(dir); !complete) {
    co_return fail(fmt::format("the drafter download finished but its weights are incomplete ({})", complete.error()));
  }
  std::error_code ec;
  if (!fs::is_regular_file(dir / "config.json", ec))
    co_return fail("the drafter download finished without its config.json");
  co_return Status{};
}

asio::awaitable<Status> install(const DownloadServices& s, const models::MlxModelSpec& spec, const fs::path& venv,
                                std::chrono::nanoseconds limit) {
  auto installing = within(s, install_dflash_mlx_into(venv, spec.id, s.log, s.clock), limit);
  auto installed = co_await std::move(installing);
  if (!installed) co_return fail(fmt::format("installing dflash-mlx exceeded its {} min budget", whole_minutes(limit)));
  co_return std::move(*installed);
}

}  // namespace

asio::awaitable<Status> ensure_drafter_provisioned(DownloadServices s, fs::path base, const models::MlxModelSpec& spec,
                                                   DrafterProvisionLimits limits) {
  if (!spec.drafter) co_return Status{};
  const auto dir = drafter_dir(base, spec);
  if (!dir) co_return Status{};
  const auto venv = venv_path(base, spec);
  const bool complete = drafter_complete(*dir);
  const bool needs_dflash = spec.drafter->kind == models::DrafterKind::dflash2 && !venv_has_dflash_mlx(venv);
  if (complete && !needs_dflash) co_return Status{};
  if (!s.provisioner->try_start(spec.id)) co_return Status{};
  RestoreProvisionStatusOnDrop restore(*s.provisioner, spec.id);

  Status outcome;
  if (!complete) {
    auto downloading = download(s, spec, venv, *dir, limits.download);
    outcome = co_await std::move(downloading);
  }
  if (outcome && needs_dflash) {
    auto installing = install(s, spec, venv, limits.install);
    outcome = co_await std::move(installing);
  }
  if (outcome) {
    log_line(*s.log, "ok",
             fmt::format("{}'s drafter is ready ({}) \u2014 used the next time this model loads", spec.display_name,
                         spec.drafter->repo_id));
  } else {
    log_line(*s.log, "warn",
             fmt::format("Couldn't download {}'s drafter ({}) \u2014 loading without it; the next explicit Load "
                         "retries",
                         spec.display_name, outcome.error()));
  }
  co_return outcome;
}

}  // namespace zv::mlx_provision
