#pragma once
// What an engine child writes to its standard error: the newest 200 lines in memory, and every line in a log
// file rotated at a size limit, keeping five older generations (".1" newest to ".5").

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::engine {

inline constexpr std::size_t kStderrTailLines = 200;
inline constexpr std::uint64_t kStderrLogLimitBytes = 2'097'152;
inline constexpr std::uint32_t kStderrLogGenerations = 5;
// Longer lines are cut here; the rest of the line up to its newline is dropped.
inline constexpr std::size_t kStderrLineCapBytes = 16'384;

// The newest lines of one child's stderr; the drain writes, anyone reads.
class StderrTail {
 public:
  void push(std::string line);
  // The lines in order, under one lock.
  void push_lines(std::vector<std::string>& lines);
  std::vector<std::string> snapshot_lines() const;
  // The lines with the number of lines ever pushed (a sequence that keeps counting once the tail is full), so a
  // reader can tell which of them it has not seen yet.
  std::pair<std::vector<std::string>, std::uint64_t> snapshot_with_sequence() const;
  // Calls `visit` on the lines, newest first, under the tail's lock, until it returns true.
  template <class Visit>
  void visit_newest_first(Visit&& visit) const {
    std::lock_guard lock(mutex_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (visit(std::string_view(*it))) return;
    }
  }
  // The lines joined with "\n", no trailing line end; "" when nothing was captured.
  std::string snapshot() const;
  // The drain that fills the tail reads in bursts; a reader that needs every line the child wrote up to now asks
  // it to read at once. Set by the drain's owner before the tail is shared.
  void set_catch_up(std::function<boost::asio::awaitable<void>()> catch_up);
  // Returns once what the child wrote before the call is in the tail (at once for a tail nobody drains).
  boost::asio::awaitable<void> catch_up() const;

 private:
  mutable std::mutex mutex_;
  std::function<boost::asio::awaitable<void>()> catch_up_;
  std::deque<std::string> lines_;
  std::uint64_t pushed_ = 0;
};

// Rotates `path` when `size` + the line + its newline would pass `limit`, then appends the line and its newline
// in one write. Returns the size to assume afterwards. Problems are printed to stderr, never returned.
std::uint64_t append_rotating(const std::filesystem::path& path, std::string_view line, std::uint64_t size,
                              std::uint64_t limit, std::uint32_t generations);
// The same for several lines through the file `fd` holds, which stays open for the next call (opened when -1,
// reopened after a rotation), in as few writes as rotation allows.
std::uint64_t append_lines_rotating(int& fd, const std::filesystem::path& path, const std::vector<std::string>& lines,
                                    std::uint64_t size, std::uint64_t limit, std::uint32_t generations);

// One appender per log path, shared by every child that writes it, with one byte count and one file kept open
// between rotations; the file is created 0600 and its directory 0700.
class RotatingLog {
 public:
  static std::shared_ptr<RotatingLog> for_path(const std::filesystem::path& path);
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;
  void append(std::string_view line);
  // The lines in order, each with its newline, in as few writes as rotation allows.
  void append_lines(const std::vector<std::string>& lines);
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit RotatingLog(std::filesystem::path path);
  std::mutex mutex_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  int fd_ = -1;
};

// Splits raw stderr bytes into lines at "\n" (a trailing "\r" removed), decoded as lossy UTF-8 and capped at
// kStderrLineCapBytes.
class LineSplitter {
 public:
  // Complete lines found in `bytes`, in order.
  std::vector<std::string> feed(std::string_view bytes);
  // The unterminated rest, at end of stream; none when empty.
  std::vector<std::string> finish();

 private:
  std::string finish_line();
  std::string partial_;
  bool overflowed_ = false;
};

}  // namespace zv::engine
