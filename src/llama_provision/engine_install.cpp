#include "llama_provision/engine_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "async/blocking_pool.hpp"
#include "async/keyed_locks.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "llama_provision/hub_transfer.hpp"
#include "llama_provision/safe_remove.hpp"
#include "log/log.hpp"
#include "platform/tool_runner.hpp"
#include "util/path_check.hpp"
#include "util/utf8.hpp"

namespace zv::llama_provision {

namespace fs = std::filesystem;

namespace {

// Installs of one tag share a work directory name, so they run one at a time.
async::KeyedAsyncLocks& install_locks() {
  static auto* locks = new async::KeyedAsyncLocks();
  return *locks;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) util::append_utf8(out, util::decode_utf8(bytes, at));
  return out;
}

bool unsafe_path_text(std::string_view text) {
  if (text.starts_with('/')) return true;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('/', start), text.size());
    if (text.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (f(line)) return;
    start = end + 1;
  }
}

// Removes the work directory whenever the install ends.
struct WorkDirGuard {
  fs::path data_dir;
  fs::path dir;
  ~WorkDirGuard() {
    std::error_code ec;
    remove_all_under(data_dir, dir, ec);
  }
};

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

}  // namespace

EngineArchiveSlot host_engine_archive_slot() {
#if defined(__APPLE__) && defined(__aarch64__)
  return EngineArchiveSlot::macos_aarch64;
#elif defined(__APPLE__)
  return EngineArchiveSlot::macos_x86_64;
#else
  return EngineArchiveSlot::none;
#endif
}

fs::path managed_engine_dir(const fs::path& data_dir, const models::LlamaEngineBuild& build) {
  return data_dir / "llama-engine" / build.tag;
}

std::optional<std::string> first_unsafe_member(std::string_view listing) {
  std::optional<std::string> found;
  for_each_line(listing, [&](std::string_view line) {
    if (unsafe_path_text(line)) found = std::string(line);
    return found.has_value();
  });
  return found;
}

std::optional<std::string> first_unsafe_link(std::string_view verbose_listing) {
  std::optional<std::string> found;
  for_each_line(verbose_listing, [&](std::string_view line) {
    if (line.empty() || (line.front() != 'l' && line.front() != 'h')) return false;
    const std::string_view marker = line.front() == 'l' ? " -> " : " link to ";
    // A name may itself hold the marker: every possible target is checked.
    for (auto at = line.find(marker); at != std::string_view::npos; at = line.find(marker, at + 1)) {
      if (unsafe_path_text(line.substr(at + marker.size()))) {
        found = std::string(line);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string archive_size_text(std::uint64_t bytes) { return fmt::format("~{}MB", bytes / 1'000'000); }

boost::asio::awaitable<Result<fs::path>> provision_llama_engine(fs::path data_dir,
                                                                const models::LlamaEngineBuild& build,
                                                                std::shared_ptr<log::LogStore> log,
                                                                boost::asio::any_io_executor blocking_pool,
                                                                EngineInstallOptions options, CancelFlag cancel) {
  const std::optional<models::EngineAsset>* chosen = nullptr;
  if (options.slot == EngineArchiveSlot::macos_aarch64) chosen = &build.macos_aarch64;
  if (options.slot == EngineArchiveSlot::macos_x86_64) chosen = &build.macos_x86_64;
  if (chosen == nullptr || !chosen->has_value()) {
    co_return fail(
        fmt::format("Zorvane doesn't yet manage the '{}' RIZE Viraro build on this OS/architecture.", build.tag));
  }
  const models::EngineAsset& archive = **chosen;
  const auto binary = engine::llama::managed_engine_binary_path(data_dir, build);
  std::error_code ec;
  if (fs::is_regular_file(binary, ec)) co_return binary;

  auto held = co_await install_locks().lock(build.tag);
  if (fs::is_regular_file(binary, ec)) co_return binary;  // another install of the tag finished meanwhile
  if (!util::is_safe_path_component(archive.filename) || !util::is_safe_path_component(build.tag)) {
    co_return fail(fmt::format("couldn't download the RIZE Viraro: the build record names an unusable file ({})",
                               archive.filename));
  }
  const auto clock = options.clock ? options.clock : system_clock();
  if (log) {
    log->append({.category = log::LogCategory::LlamaServer,
                 .status = "info",
                 .summary = fmt::format("Downloading the RIZE Viraro ('{}', one-time, {})\u2026", build.tag,
                                        archive_size_text(archive.size_bytes)),
                 .backend = "llama_cpp"});
  }
  const std::string url =
      (options.release_base_url.empty() ? build.download_base : options.release_base_url) + "/" + archive.filename;
  auto fetch = [url, limit = options.step_limit, cancel] { return fetch_to_memory(url, limit, limit, cancel); };
  auto fetched = co_await async::on_blocking_pool(blocking_pool, std::move(fetch));
  if (cancelled(cancel)) co_return fail("Setup was cancelled.");
  using O = MemoryFetch::Outcome;
  switch (fetched.outcome) {
    case O::timed_out:
      co_return fail(
          fmt::format("timed out downloading the RIZE Viraro ({}s) \u2014 check your network connection and "
                      "try again",
                      options.step_limit.count() / 1000));
    case O::request_error: co_return fail(fmt::format("couldn't download the RIZE Viraro: {}", fetched.error));
    case O::bad_status:
      co_return fail(fmt::format("couldn't download the RIZE Viraro \u2014 server returned {}", fetched.status));
    case O::body_error: co_return fail(fmt::format("couldn't read the RIZE Viraro download: {}", fetched.error));
    case O::ok: break;
  }
  auto body = std::make_shared<std::string>(std::move(fetched.body));
  auto hash = [body] { return sha256_hex(*body); };
  const auto digest = co_await async::on_blocking_pool(blocking_pool, std::move(hash));
  if (digest != archive.sha256) {
    co_return fail(
        fmt::format("the downloaded RIZE Viraro didn't match its expected checksum (got {}, expected {}) "
                    "\u2014 refusing to run it; try again, or report this if it persists",
                    digest, archive.sha256));
  }
  const auto engine_dir = managed_engine_dir(data_dir, build);
  fs::create_directories(engine_dir, ec);
  if (ec) co_return fail(fmt::format("couldn't create {}: {}", engine_dir.string(), ec.message()));
  const auto work = engine_dir / fmt::format(".extract-tmp-{}", ::getpid());
  remove_all_under(data_dir, work, ec);
  fs::create_directories(work, ec);
  if (ec) co_return fail(fmt::format("couldn't create {}: {}", work.string(), ec.message()));
  WorkDirGuard guard{data_dir, work};
  const auto archive_path = work / archive.filename;
  {
    std::ofstream out(archive_path, std::ios::binary | std::ios::trunc);
    out.write(body->data(), static_cast<std::streamsize>(body->size()));
    out.flush();
    if (!out) co_return fail(fmt::format("couldn't write the downloaded archive: {}", std::strerror(errno)));
  }
  body.reset();
  if (cancelled(cancel)) co_return fail("Setup was cancelled.");

  const platform::ToolLimits limits{.time_limit = options.step_limit};
  auto tar_args = [&](std::initializer_list<std::string_view> head) {
    std::vector<std::string> args;
    for (auto a : head) args.emplace_back(a);
    return args;
  };
  const auto stalled_listing = fmt::format(
      "timed out listing the downloaded RIZE Viraro archive's contents ({}s) "
      "\u2014 the disk this is extracting to may be stalled or disconnected",
      options.step_limit.count() / 1000);
  for (const bool verbose : {false, true}) {
    auto args = tar_args({verbose ? "-tvzf" : "-tzf"});
    args.push_back(archive_path.string());
    auto listing = co_await platform::run_tool(options.tar, std::move(args), limits, clock);
    if (!listing.started)
      co_return fail(fmt::format("couldn't list the downloaded archive's contents: {}", listing.err));
    if (listing.timed_out) co_return fail(stalled_listing);
    if (!listing.succeeded()) {
      co_return fail(fmt::format("couldn't list the downloaded archive's contents: {}", lossy(listing.err)));
    }
    const auto text = lossy(listing.out);
    auto unsafe = verbose ? first_unsafe_link(text) : first_unsafe_member(text);
    if (unsafe) {
      co_return fail(
          fmt::format("the downloaded RIZE Viraro archive contains an unsafe path ({}) \u2014 refusing to "
                      "extract it",
                      *unsafe));
    }
  }
  if (cancelled(cancel)) co_return fail("Setup was cancelled.");
  auto args = tar_args({"--no-same-owner", "--no-same-permissions", "-xzf"});
  args.push_back(archive_path.string());
  args.emplace_back("-C");
  args.push_back(work.string());
  auto extracted = co_await platform::run_tool(options.tar, std::move(args), limits, clock);
  if (!extracted.started) co_return fail(fmt::format("couldn't extract the downloaded archive: {}", extracted.err));
  if (extracted.timed_out) {
    co_return fail(
        fmt::format("timed out extracting the downloaded RIZE Viraro archive ({}s) \u2014 the disk this is "
                    "extracting to may be stalled or disconnected",
                    options.step_limit.count() / 1000));
  }
  if (!extracted.succeeded()) co_return fail("couldn't extract the downloaded RIZE Viraro archive");
  fs::remove(archive_path, ec);

  const auto release = work / ("llama-" + build.tag);
  const auto extracted_binary = release / "llama-server";
  if (!fs::is_regular_file(fs::symlink_status(extracted_binary, ec))) {
    co_return fail(
        "the extracted RIZE Viraro archive didn't contain the expected engine binary \u2014 the release "
        "layout may have changed");
  }
  const auto status = fs::status(extracted_binary, ec);
  if (ec) co_return fail(fmt::format("couldn't read the extracted binary's permissions: {}", ec.message()));
  fs::permissions(extracted_binary,
                  status.permissions() | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, ec);
  if (ec) co_return fail(fmt::format("couldn't make the extracted binary executable: {}", ec.message()));
  if (cancelled(cancel)) co_return fail("Setup was cancelled.");
  const auto installed = engine_dir / ("llama-" + build.tag);
  remove_all_under(data_dir, installed, ec);
  fs::rename(release, installed, ec);
  if (ec) co_return fail(fmt::format("couldn't finalize the RIZE Viraro install: {}", ec.message()));
  if (log) {
    log->append({.category = log::LogCategory::LlamaServer,
                 .status = "ok",
                 .summary = fmt::format("RIZE Viraro ('{}') downloaded and verified \u2014 ready.", build.tag),
                 .backend = "llama_cpp"});
  }
  co_return binary;
}

}  // namespace zv::llama_provision
