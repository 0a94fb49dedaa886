#include "disk/cache_caps.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "disk/disk_usage.hpp"

namespace zv::disk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnfinishedWrite = ".tmp.safetensors";

// Closes the lock file, which releases the lock.
struct LockFile {
  int fd = -1;
  ~LockFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::vector<AgedFile> files_oldest_first(const fs::path& root) {
  std::vector<AgedFile> files;
  walk_without_links(root, UINT64_MAX, [&](const fs::directory_entry& entry, const fs::file_status& status) {
    if (!fs::is_regular_file(status)) return;
    std::error_code size_ec;
    const std::uint64_t size = entry.file_size(size_ec);
    if (size_ec) return;
    std::error_code time_ec;
    fs::file_time_type modified = entry.last_write_time(time_ec);
    if (time_ec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    files.push_back({modified, size, entry.path()});
  });
  std::stable_sort(files.begin(), files.end(),
                   [](const AgedFile& a, const AgedFile& b) { return a.modified < b.modified; });
  return files;
}

std::uint64_t delete_oldest_until_under(const std::vector<AgedFile>& files, std::uint64_t total, std::uint64_t cap) {
  std::uint64_t freed = 0;
  for (const AgedFile& file : files) {
    if (total <= cap) break;
    std::error_code ec;
    if (!fs::remove(file.path, ec) || ec) continue;
    total -= std::min(total, file.size);
    freed += file.size;
  }
  return freed;
}

void remove_empty_namespace_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> subdirs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    if (fs::is_directory(it->symlink_status(status_ec)) && !status_ec) subdirs.push_back(it->path());
  }
  for (const auto& sub : subdirs) ::rmdir(sub.c_str());  // only an empty directory goes
}

Result<CapSweep> enforce_apc_disk_cap(const fs::path& app_data_dir, std::uint64_t base_cap,
                                      std::optional<std::uint64_t> free) {
  const fs::path dir = app_data_dir / "apc-cache";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    return CapSweep{0, free ? std::min(*free / 4, base_cap) : base_cap};
  }
  remove_empty_namespace_dirs(dir);
  const std::uint64_t size = dir_size_and_count(dir).bytes;
  std::uint64_t cap = base_cap;
  if (free) {
    const std::uint64_t sum = size > UINT64_MAX - *free ? UINT64_MAX : size + *free;
    cap = std::min(cap, sum / 4);
  }
  std::uint64_t freed = 0;
  if (size > cap) {
    freed = delete_oldest_until_under(files_oldest_first(dir), size, cap);
    remove_empty_namespace_dirs(dir);
  }
  return CapSweep{freed, cap};
}

Result<CapSweep> enforce_apc_disk_cap_if_changed(const fs::path& app_data_dir, std::uint64_t base_cap,
                                                 std::optional<fs::file_time_type>& stamp) {
  const fs::path dir = app_data_dir / "apc-cache";
  std::error_code ec;
  fs::file_time_type newest = fs::last_write_time(dir, ec);
  if (ec || !fs::is_directory(fs::symlink_status(dir, ec))) {
    stamp.reset();
    return CapSweep{0, base_cap};
  }
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!fs::is_directory(it->symlink_status(entry_ec)) || entry_ec) continue;
    const auto modified = it->last_write_time(entry_ec);
    if (!entry_ec) newest = std::max(newest, modified);
  }
  if (stamp && *stamp == newest) return CapSweep{0, base_cap};
  stamp = newest;
  return enforce_apc_disk_cap(app_data_dir, base_cap, available_disk_bytes(app_data_dir));
}

std::optional<Result<std::uint64_t>> with_dflash_l2_writer_lock(const fs::path& dir,
                                                                const std::function<Result<std::uint64_t>()>& action) {
  const fs::path lock_path = dir / kDflashLockName;
  LockFile lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666)};
  if (lock.fd < 0) {
    return Result<std::uint64_t>(fail("couldn't open " + lock_path.string() + ": " + std::strerror(errno)));
  }
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    return Result<std::uint64_t>(fail("couldn't lock " + lock_path.string() + ": " + std::strerror(errno)));
  }
  return action();
}

std::optional<Result<std::uint64_t>> enforce_dflash_l2_cap(const fs::path& dir, std::uint64_t cap) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return Result<std::uint64_t>(std::uint64_t{0});
  return with_dflash_l2_writer_lock(dir, [&]() -> Result<std::uint64_t> {
    std::uint64_t freed = 0;
    std::vector<AgedFile> candidates;
    for (AgedFile& file : files_oldest_first(dir)) {
      const std::string name = file.path.filename().string();
      if (file.path.parent_path() == dir && name == kDflashLockName) continue;
      if (name.ends_with(kUnfinishedWrite)) {
        std::error_code rm_ec;
        if (fs::remove(file.path, rm_ec) && !rm_ec) freed += file.size;
        continue;
      }
      candidates.push_back(std::move(file));
    }
    std::uint64_t total = 0;
    for (const auto& c : candidates) total += c.size;
    return freed + delete_oldest_until_under(candidates, total, cap);
  });
}

}  // namespace zv::disk
