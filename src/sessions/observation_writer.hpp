#pragma once
// The one writer of this process's session-observation file. Requests hand it finished records; it turns
// each into a line and queues it, and one job at a time on the blocking pool drains the queue into the file
// through a descriptor it keeps open, several lines per write. The queue is bounded: when the disk falls
// behind, new lines are dropped and counted rather than held, and the count reaches the Live Log in at most
// one line per report interval.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sessions/session_observations.hpp"
#include "util/clock.hpp"

namespace zv::log {
class LogStore;
}

namespace zv::sessions {

// Appends whole lines to one file through a descriptor kept open between calls, as few writes as the
// rotation allows. When the file's size plus a line and its line feed would pass the limit, the file first
// becomes "<name>.1" (replacing an older one) and the line starts a new file (0600). Failures are printed
// to stderr and the lines concerned dropped. Not thread-safe: one owner calls it.
class RotatingAppender {
 public:
  RotatingAppender(std::filesystem::path file, std::uint64_t limit);
  ~RotatingAppender();
  RotatingAppender(const RotatingAppender&) = delete;
  RotatingAppender& operator=(const RotatingAppender&) = delete;

  void append(const std::vector<std::string>& lines);
  // True when the file is not open or was removed behind the appender's back (its directory may be gone
  // too): the owner then makes the directory again before the next append, which reopens the file.
  bool needs_directory();

 private:
  bool open_file();
  void close_file();
  bool rotate();
  void write_out(const std::string& bytes);

  std::filesystem::path file_;
  std::uint64_t limit_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct ObservationWriterOptions {
  std::filesystem::path app_data_dir;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<log::LogStore> log;
  boost::asio::any_io_executor executor;  // where the drain job runs: the blocking pool
  // How long the first queued line waits for others before the drain job starts: a busy gateway wakes the pool
  // once in this time rather than once a request. Lines still queued when the writer goes are written then.
  std::chrono::milliseconds drain_delay{50};
  std::size_t max_queued_lines = 2048;
  std::chrono::milliseconds drop_report_interval{60'000};
  std::uint64_t rotate_at_bytes = kRotateAtBytes;
};

class ObservationWriter : public std::enable_shared_from_this<ObservationWriter> {
 public:
  static std::shared_ptr<ObservationWriter> create(ObservationWriterOptions options);
  ~ObservationWriter();
  ObservationWriter(const ObservationWriter&) = delete;
  ObservationWriter& operator=(const ObservationWriter&) = delete;

  // Gives the record its launch id, sequence number and time, and queues its line; never blocks on the disk.
  void submit(SessionObservation observation);

  std::size_t queued_lines() const;
  std::size_t queued_bytes() const;
  std::uint64_t dropped_total() const;

 private:
  explicit ObservationWriter(ObservationWriterOptions options);

  void schedule_drain();
  void drain();
  void write_lines(const std::vector<std::string>& lines);
  void maybe_sweep();
  // The Live Log line for the drops not yet reported, when one is due; called with mutex_ held, logs after.
  std::optional<std::uint64_t> take_due_drop_report_locked();
  void report_drops(std::uint64_t count);

  const ObservationWriterOptions options_;
  std::atomic<std::uint64_t> next_seq_{0};

  mutable std::mutex mutex_;
  std::vector<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool drain_scheduled_ = false;
  std::uint64_t dropped_total_ = 0;
  std::uint64_t dropped_unreported_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_drop_report_;

  // Touched only by the drain job, of which at most one runs at a time.
  std::optional<RotatingAppender> appender_;
  std::filesystem::path dir_;
  std::uint64_t last_sweep_secs_ = 0;
};

}  // namespace zv::sessions
