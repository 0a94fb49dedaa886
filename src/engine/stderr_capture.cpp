/*
 * Carries a child's stderr from raw bytes to two destinations: a bounded tail in memory and a
 * rotated log file. `LineSplitter` keeps the unfinished line between reads and yields whole lines,
 * which `StderrTail` and `RotatingLog` each take in batches under their own mutex. `push_lines`
 * moves the strings out of the caller's vector while `append_lines` only reads them, so a batch
 * meant for both must go to the file first. File errors are printed and the affected lines
 * dropped.
 */
#include "engine/stderr_capture.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>

#include "util/utf8.hpp"

namespace zv::engine {

namespace fs = std::filesystem;

void StderrTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() >= kStderrTailLines) lines_.pop_front();
  lines_.push_back(std::move(line));
  ++pushed_;
}

// Lines and count come from one lock, so they match: a reader that last saw 250 and now gets 253
// knows the last three lines are new.
std::pair<std::vector<std::string>, std::uint64_t> StderrTail::snapshot_with_sequence() const {
  std::lock_guard lock(mutex_);
  return {{lines_.begin(), lines_.end()}, pushed_};
}

void StderrTail::push_lines(std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& line : lines) {
    if (lines_.size() >= kStderrTailLines) lines_.pop_front();
    lines_.push_back(std::move(line));
  }
  // Counts evicted lines too: 250 lines pushed at once into an empty tail leave the last 200 but
  // add 250.
  pushed_ += lines.size();
}

std::vector<std::string> StderrTail::snapshot_lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::string StderrTail::snapshot() const {
  std::string out;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  return out;
}

void StderrTail::set_catch_up(std::function<boost::asio::awaitable<void>()> catch_up) {
  std::lock_guard lock(mutex_);
  catch_up_ = std::move(catch_up);
}

// The callback is copied and the lock released before awaiting, because a read that fills the tail
// needs the same mutex. The copy also keeps the callable alive while its coroutine runs.
boost::asio::awaitable<void> StderrTail::catch_up() const {
  std::function<boost::asio::awaitable<void>()> reading;
  {
    std::lock_guard lock(mutex_);
    reading = catch_up_;
  }
  if (reading) co_await reading();
}

namespace {

void report(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

std::string generation(const fs::path& path, std::uint32_t n) { return fmt::format("{}.{}", path.string(), n); }

// Goes from oldest to newest so that each rename lands on a name already moved away: with 5
// generations, .4 replaces .5, then .3 becomes .4, down to .1 becoming .2, and the live file
// becomes .1. At least one generation is kept, even for 0.
void rotate_generations(const fs::path& path, std::uint32_t generations) {
  const std::uint32_t keep = std::max<std::uint32_t>(generations, 1);
  for (std::uint32_t i = keep - 1; i >= 1; --i) {
    std::error_code ec;
    const auto from = generation(path, i);
    if (!fs::exists(from, ec) || ec) continue;
    const auto to = generation(path, i + 1);
    fs::rename(from, to, ec);
    if (ec)
      report(fmt::format("zorvane: child_io::append_rotating: couldn't cascade {} to {}: {}", from, to, ec.message()));
  }
  std::error_code ec;
  const auto first = generation(path, 1);
  fs::rename(path, first, ec);
  if (ec)
    report(fmt::format("zorvane: child_io::append_rotating: couldn't rotate {} to {}: {}", path.string(), first,
                       ec.message()));
}

int open_for_append(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    report(fmt::format("zorvane: child_io::append_rotating: couldn't open {} for append: {}", path.string(),
                       std::strerror(errno)));
  }
  return fd;
}

// A write may take only part of the bytes, so it loops; an interrupted call is retried, and any
// other failure gives up the rest.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      report(fmt::format("zorvane: child_io::append_rotating: couldn't write to {}: {}", path.string(),
                         std::strerror(errno)));
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

// Writes the pending bytes to the file `fd` holds (opened first when it is -1) and empties them.
void write_out(int& fd, const fs::path& path, std::string& pending) {
  if (pending.empty()) return;
  if (fd < 0) fd = open_for_append(path);
  if (fd >= 0) write_all(fd, pending, path);
  // Emptied even when the open failed; `fd` is then still -1, so the next call tries to open
  // again.
  pending.clear();
}

}  // namespace

std::uint64_t append_lines_rotating(int& fd, const fs::path& path, const std::vector<std::string>& lines,
                                    std::uint64_t size, std::uint64_t limit, std::uint32_t generations) {
  std::string pending;
  for (const auto& line : lines) {
    // A line that exactly fills the limit stays: with limit 100 and size 90, 9 bytes plus newline
    // fit, 10 rotate first.
    if (size + line.size() + 1 > limit) {
      // Pending lines were counted against the old file, so they go there before it is renamed.
      // The descriptor must be dropped too, since it would follow the renamed file.
      write_out(fd, path, pending);
      if (fd >= 0) ::close(fd);
      fd = -1;
      rotate_generations(path, generations);
      size = 0;
    }
    pending.append(line);
    pending.push_back('\n');
    size += line.size() + 1;
  }
  write_out(fd, path, pending);
  return size;
}

std::uint64_t append_rotating(const fs::path& path, std::string_view line, std::uint64_t size, std::uint64_t limit,
                              std::uint32_t generations) {
  int fd = -1;
  size = append_lines_rotating(fd, path, {std::string(line)}, size, limit, generations);
  if (fd >= 0 && ::close(fd) != 0) {
    report(
        fmt::format("zorvane: child_io::append_rotating: couldn't flush {}: {}", path.string(), std::strerror(errno)));
  }
  return size;
}

RotatingLog::RotatingLog(fs::path path) : path_(std::move(path)) {
  std::error_code ec;
  // Counting resumes from what an existing file already holds; an unreadable size, as for a
  // missing file, counts as 0.
  const auto length = fs::file_size(path_, ec);
  size_ = ec ? 0 : length;
}

// The map holds weak pointers, so a log closes its file when its last user lets go, and a later
// call builds a new one that measures the file again.
std::shared_ptr<RotatingLog> RotatingLog::for_path(const fs::path& path) {
  static std::mutex mutex;
  static std::map<fs::path, std::weak_ptr<RotatingLog>> logs;
  std::lock_guard lock(mutex);
  auto& entry = logs[path];
  if (auto log = entry.lock()) return log;
  if (path.has_parent_path()) {
    std::error_code ec;
    // True only when a directory was created, so the mode of an existing one is left alone.
    if (fs::create_directories(path.parent_path(), ec)) ::chmod(path.parent_path().c_str(), 0700);
  }
  std::shared_ptr<RotatingLog> log(new RotatingLog(path));
  entry = log;
  return log;
}

RotatingLog::~RotatingLog() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingLog::append(std::string_view line) { append_lines({std::string(line)}); }

void RotatingLog::append_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::lock_guard lock(mutex_);
  size_ = append_lines_rotating(fd_, path_, lines, size_, kStderrLogLimitBytes, kStderrLogGenerations);
}

std::string LineSplitter::finish_line() {
  auto line = std::move(partial_);
  partial_.clear();
  overflowed_ = false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The cap counts bytes and can cut a character in half, which the lossy decoding then repairs.
  if (util::is_valid_utf8(line)) return line;
  return util::lossy_utf8(line);
}

// Feeding "ab" and then "c\r\nd" returns nothing, then "abc", and keeps "d" for the next call.
std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const auto piece = bytes.substr(0, newline);
    if (!overflowed_) {
      // Cannot wrap below zero, since `partial_` never grows past the cap.
      const auto room = kStderrLineCapBytes - partial_.size();
      partial_.append(piece.substr(0, room));
      if (piece.size() > room) overflowed_ = true;
    }
    if (newline == std::string_view::npos) break;
    lines.push_back(finish_line());
    bytes.remove_prefix(newline + 1);
  }
  return lines;
}

std::vector<std::string> LineSplitter::finish() {
  if (partial_.empty()) return {};
  return {finish_line()};
}

}  // namespace zv::engine
