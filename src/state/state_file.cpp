/*
 * Saves, reads and tidies up the state file and the small files that stand beside it. Every
 * neighbouring name is built from the path by state_dir and state_file_name, so a later run finds
 * what an earlier one left: the marker, and temporary files whose names end in a process id. Saves
 * go through a DiskWriter, which does one attempt, while save_state_file owns the retries and the
 * marker. Nothing is shared in memory between calls; the directory itself carries the state from
 * one run to the next.
 */
#include "state/state_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "util/private_dir.hpp"
#include "util/utf8.hpp"

namespace zv::state {
namespace {

// The operating system's description of an errno value.
std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// One write call may take fewer bytes than offered, so the accepted front is dropped and the rest
// offered again: of 10 bytes with 4 taken, the next round offers 6. Empty input succeeds without a
// system call.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// On Apple systems a plain fsync may leave data in the drive's own cache; F_FULLFSYNC asks the
// drive to empty it as well.
Status flush_to_disk(int fd) {
  for (;;) {
#ifdef __APPLE__
    const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    const int rc = ::fdatasync(fd);
#endif
    if (rc == 0) return {};
    if (errno != EINTR) return fail(os_error(errno));
  }
}

// The state file's own name: its last component, or "state" when it has none that is UTF-8 text.
std::string state_file_name(const std::filesystem::path& path) {
  auto name = path.filename().string();
  return name.empty() || !util::is_valid_utf8(name) ? std::string("state") : name;
}

std::filesystem::path state_dir(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  // A bare file name has an empty parent, and an empty string cannot be opened as a directory, so
  // "." takes its place.
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// For "a.json" this gives ".a.json.tmp-". The writer and the clean-up both use it, so a change
// here leaves files under the old prefix behind for good.
std::string temp_file_prefix(const std::filesystem::path& path) {
  return fmt::format(".{}.tmp-", state_file_name(path));
}

// The process id a temporary file's name ends with, when the rest is the prefix.
std::optional<pid_t> temp_file_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  // Nine digits at most keep the number within a 32-bit pid, so std::stol cannot throw. A tail
  // such as "12a" is no pid, and that file is left alone.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(std::string(digits)));
}

// Signal 0 delivers nothing and only tests for the process. A refusal for lack of permission still
// proves that it exists, so only ESRCH counts as gone. Zero is excluded because kill would take it
// as the caller's own process group.
bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

std::filesystem::path marker_path(const std::filesystem::path& path) {
  return state_dir(path) / (state_file_name(path) + ".unpersisted-warning");
}

}  // namespace

// ---------------------------------------------------------------------------------------------- RealDiskWriter

Status RealDiskWriter::write(const std::filesystem::path& path, std::string_view bytes) {
  const auto dir = state_dir(path);
  if (auto made = util::create_private_directories(dir); !made) {
    return fail("couldn't create state dir: " + made.error());
  }
  // The temporary file sits in the target's directory because rename cannot cross file systems. A
  // retry by the same process gets the same name, and O_TRUNC clears what the failed attempt left
  // in it.
  const auto tmp = dir / fmt::format("{}{}", temp_file_prefix(path), ::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("couldn't create temp state file: " + os_error(errno));
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return fail("couldn't write temp state file: " + written.error());
  }
  // The contents must be on disk before the rename, or a power loss could leave the real name
  // pointing at incomplete data.
  if (auto flushed = flush_to_disk(fd); !flushed) {
    ::close(fd);
    return fail("couldn't fsync temp state file: " + flushed.error());
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("couldn't atomically replace state file: " + os_error(err));
  }
  // The rename is durable only once the directory entry is on disk too.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    const int rc = ::fsync(dir_fd);
    const int err = errno;
    ::close(dir_fd);
    // Some file systems do not support fsync on a directory and answer EINVAL or ENOTSUP, which is
    // accepted. On other errors the new file is already in place although failure is returned; a
    // retry just writes the same bytes again.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) return fail("couldn't fsync state dir: " + os_error(err));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------- reading

bool FileRead::missing() const { return !text && (error == ENOENT || error == ENOTDIR); }

std::string FileRead::error_text() const { return os_error(error); }

FileRead read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileRead{std::nullopt, errno};
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      // Text gathered before the error is dropped, so a caller sees either the whole file or none
      // of it.
      return FileRead{std::nullopt, err};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return FileRead{std::move(text), 0};
}

// ---------------------------------------------------------------------------------------------- saving

Status save_state_file(DiskWriter& writer, const std::filesystem::path& path, std::string_view bytes) {
  Status result = writer.write(path, bytes);
  if (!result) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    result = writer.write(path, bytes);
  }
  if (!result) {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    result = writer.write(path, bytes);
  }
  const auto marker = marker_path(path);
  if (result) {
    std::error_code ignored;
    std::filesystem::remove(marker, ignored);
    return {};
  }
  // Opening with "wb" replaces an older marker. If the marker cannot be created either, the
  // returned status is the only sign of the failure.
  if (FILE* f = std::fopen(marker.c_str(), "wb")) {
    const auto text = "last persist() attempt failed after retries: " + result.error();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return result;
}

std::optional<std::string> take_failed_save_marker(const std::filesystem::path& path) {
  const auto marker = marker_path(path);
  FileRead read = read_whole_file(marker);
  if (!read.text || !util::is_valid_utf8(*read.text)) return std::nullopt;
  // Removal comes after the text is safely in memory, and its failure is ignored: the same marker
  // would then be reported again at the next start.
  std::error_code ignored;
  std::filesystem::remove(marker, ignored);
  return std::move(read.text);
}

std::size_t remove_abandoned_temp_files(const std::filesystem::path& path) {
  const std::string prefix = temp_file_prefix(path);
  std::size_t removed = 0;
  std::error_code ec;
  // An error from the directory, such as its not existing, ends the loop quietly with the count so
  // far.
  for (std::filesystem::directory_iterator it(state_dir(path), ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = temp_file_pid(it->path().filename().string(), prefix);
    if (!pid || process_exists(*pid)) continue;
    std::error_code ignored;
    if (std::filesystem::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

// When the rename fails the original stays under its own name, and load_state_file then refuses
// saves so that it is not overwritten.
std::optional<std::filesystem::path> set_aside_unreadable_file(const std::filesystem::path& path,
                                                               std::uint64_t now_ms) {
  const auto aside = state_dir(path) / fmt::format("{}.corrupt-{}", state_file_name(path), now_ms);
  if (::rename(path.c_str(), aside.c_str()) != 0) return std::nullopt;
  return aside;
}

}  // namespace zv::state
