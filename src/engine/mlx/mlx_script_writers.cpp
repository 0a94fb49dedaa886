#include "engine/mlx/mlx_script_writers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include "async/blocking_pool.hpp"
#include "util/write_all.hpp"

namespace zv::engine::mlx {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Numbers the temporary files of this process, so that no two writes share one.
std::atomic<std::uint64_t> next_temporary_number{0};

// "<name>.tmp-<pid>-<n>" beside the target.
fs::path temporary_beside(const fs::path& target) {
  return target.parent_path() /
         fmt::format("{}.tmp-{}-{}", target.filename().string(), ::getpid(), next_temporary_number.fetch_add(1));
}

struct AtomicWriteFailure {
  bool moving = false;  // the rename onto the target failed, not the write of the temporary file
  fs::path temporary;
  std::string error;
};

// Writes the bytes to a temporary file of their own and renames it onto the target; a failure removes the
// temporary file.
std::optional<AtomicWriteFailure> write_file_atomically(const fs::path& target, std::string_view bytes) {
  const auto temporary = temporary_beside(target);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return AtomicWriteFailure{false, temporary, os_error_text(errno)};
  auto written = util::write_all(fd, bytes);
  const bool closed = ::close(fd) == 0;
  if (!written.ok() || !closed) {
    const std::string error = written.ok() ? os_error_text(errno) : written.error();
    ::unlink(temporary.c_str());
    return AtomicWriteFailure{false, temporary, error};
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return AtomicWriteFailure{true, temporary, os_error_text(error)};
  }
  return std::nullopt;
}

Result<fs::path> write_launcher_named(const fs::path& base, std::string_view name, std::string_view what) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return fail(fmt::format("couldn't create {}: {}", base.string(), ec.message()));
  const auto path = base / name;
  if (auto failed = write_file_atomically(path, *mlx_scripts::file_bytes(name))) {
    return fail(fmt::format("couldn't write {} to {}: {}", what, path.string(), failed->error));
  }
  return path;
}

// Every regular file of the patch directory that its table does not name goes: a patch a newer version dropped,
// a temporary file a failed write left. The engine puts the directory on its module path, so a stray module
// there could still be imported. Directories (the bytecode cache) and symbolic links stay; errors are ignored.
void remove_files_not_listed(const fs::path& dir, const std::vector<mlx_scripts::ScriptFile>& files) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_regular_file(status)) continue;
    const auto name = it->path().filename().string();
    const bool listed = std::ranges::any_of(files, [&](const auto& file) { return file.path == name; });
    std::error_code remove_ec;
    if (!listed) fs::remove(it->path(), remove_ec);
  }
}

// One patch directory is written at a time: the sweep at the end of one write must not remove the temporary
// file of another write in flight (two models starting at once write the same directories).
std::mutex patch_directory_writes;

template <class Write>
asio::awaitable<Result<fs::path>> on_pool(asio::any_io_executor pool, Write write, std::string_view what) {
  try {
    // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
    auto writing = async::on_blocking_pool(std::move(pool), std::move(write));
    auto written = co_await std::move(writing);
    co_return written;
  } catch (const std::exception& e) {
    co_return fail(fmt::format("internal error writing {}: {}", what, e.what()));
  }
}

asio::awaitable<Result<fs::path>> write_patches_async(asio::any_io_executor pool, fs::path base, std::string_view name,
                                                      std::string_view what) {
  auto write = [base = std::move(base), name] {
    return write_patch_directory(base, name, mlx_scripts::directory_files(name));
  };
  auto writing = on_pool(std::move(pool), std::move(write), what);
  co_return co_await std::move(writing);
}

}  // namespace

Result<fs::path> write_launcher(const fs::path& base) {
  return write_launcher_named(base, mlx_scripts::kLauncher, "the launcher");
}

Result<fs::path> write_dflash_launcher(const fs::path& base) {
  return write_launcher_named(base, mlx_scripts::kDflashLauncher, "the dflash launcher");
}

Result<fs::path> write_patch_directory(const fs::path& base, std::string_view name,
                                       const std::vector<mlx_scripts::ScriptFile>& files) {
  std::lock_guard lock(patch_directory_writes);
  const auto dir = base / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("couldn't create {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);
  for (const auto& file : files) {
    const auto target = dir / file.path;
    if (auto failed = write_file_atomically(target, file.bytes)) {
      if (failed->moving) {
        return fail(fmt::format("couldn't move {} into place at {}: {}", failed->temporary.string(), target.string(),
                                failed->error));
      }
      return fail(fmt::format("couldn't write {}: {}", failed->temporary.string(), failed->error));
    }
  }
  remove_files_not_listed(dir, files);
  return dir;
}

asio::awaitable<Result<fs::path>> write_launcher_async(asio::any_io_executor pool, fs::path base) {
  auto write = [base = std::move(base)] { return write_launcher(base); };
  auto writing = on_pool(std::move(pool), std::move(write), "the launcher script");
  co_return co_await std::move(writing);
}

asio::awaitable<Result<fs::path>> write_dflash_launcher_async(asio::any_io_executor pool, fs::path base) {
  auto write = [base = std::move(base)] { return write_dflash_launcher(base); };
  auto writing = on_pool(std::move(pool), std::move(write), "the dflash launcher");
  co_return co_await std::move(writing);
}

asio::awaitable<Result<fs::path>> write_qwen35_patches_async(asio::any_io_executor pool, fs::path base) {
  auto writing =
      write_patches_async(std::move(pool), std::move(base), mlx_scripts::kQwen35Patches, "the qwen35 patch files");
  co_return co_await std::move(writing);
}

asio::awaitable<Result<fs::path>> write_gemma4_patches_async(asio::any_io_executor pool, fs::path base) {
  auto writing =
      write_patches_async(std::move(pool), std::move(base), mlx_scripts::kGemma4Patches, "the gemma4 patch files");
  co_return co_await std::move(writing);
}

asio::awaitable<Result<fs::path>> write_dflash_patches_async(asio::any_io_executor pool, fs::path base) {
  auto writing =
      write_patches_async(std::move(pool), std::move(base), mlx_scripts::kDflashPatches, "the dflash patch files");
  co_return co_await std::move(writing);
}

}  // namespace zv::engine::mlx
