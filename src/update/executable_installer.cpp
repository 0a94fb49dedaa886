/*
 * Replaces an executable on disk through a staged file, a hard link and a rename. The staged copy
 * is written and synced first, then the old file gains a second name, and only the rename changes
 * what the executable's path refers to. A failure before that point removes the staged file and
 * leaves the path as it was.
 */
#include "update/executable_installer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/uuid.hpp"
#include "util/write_all.hpp"

namespace zv::update {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

// Writes the whole buffer to a new file at `path` with `mode`, and syncs it.
Status write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // O_EXCL refuses a name that already exists, so no existing file or link is written through. A
  // failure after this point leaves a partial file, which the caller removes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error(errno));
  if (Status written = util::write_all(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  // The mode is set again past the umask, so the new executable is as runnable as the one it replaces.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    // errno is saved because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  // close can still report a write error, so its result decides whether the file counts as
  // written.
  if (::close(fd) != 0) return fail(os_error(errno));
  return {};
}

// Syncing the directory makes the rename itself durable; this is best effort, since the new
// executable is already in place and errors are ignored.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

const fs::path& running_executable() {
  static const fs::path path = [] {
    // Once the file has been replaced, Linux reports this link with a " (deleted)" suffix, so the
    // first call must come before an install. A failed read is cached as an empty path, which
    // install_executable refuses.
    std::error_code ec;
    fs::path resolved = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : resolved;
  }();
  return path;
}

fs::path previous_executable_path(const fs::path& executable) { return fs::path(executable).concat(".previous"); }

Status install_executable(const fs::path& executable, std::string_view bytes) {
  if (executable.empty()) return fail("the path of the running executable is unknown, so it cannot be replaced");
  mode_t mode = 0755;
  struct stat current {};
  if (::stat(executable.c_str(), &current) == 0) mode = current.st_mode & 07777;
  const fs::path staged =
      executable.parent_path() / fmt::format(".{}.update-{}", executable.filename().string(), util::uuid_v4_simple());
  if (Status written = write_new_file(staged, bytes, mode); !written) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return fail(fmt::format("couldn't write the new executable beside {}: {}", executable.string(), written.error()));
  }
  const fs::path previous = previous_executable_path(executable);
  auto give_up = [&staged](std::string message) -> Status {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return fail(std::move(message));
  };
  // link does not overwrite an existing name, so an older kept copy has to go first; ENOENT just
  // means there was none.
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) {
    return give_up(fmt::format("couldn't remove the executable kept by the last update, {}: {}", previous.string(),
                               os_error(errno)));
  }
  // A hard link keeps the old file's contents reachable after the rename without copying, and the
  // original path stays filled meanwhile. ENOENT is accepted so that a first install with nothing
  // to replace can proceed.
  if (::link(executable.c_str(), previous.c_str()) != 0 && errno != ENOENT) {
    return give_up(fmt::format("couldn't keep the running executable as {}: {}", previous.string(), os_error(errno)));
  }
  if (::rename(staged.c_str(), executable.c_str()) != 0) {
    return give_up(
        fmt::format("couldn't move the new executable into place at {}: {}", executable.string(), os_error(errno)));
  }
  sync_directory(executable.parent_path());
  return {};
}

void remove_previous_executable(const fs::path& executable) {
  if (executable.empty()) return;
  std::error_code ignored;
  fs::remove(previous_executable_path(executable), ignored);
}

}  // namespace zv::update
