/*
 * Turns submitted observations into JSON lines and gets them into a size-limited file without
 * making the submitter wait for the disk. submit() queues a line under mutex_ and starts a drain
 * job if none is pending; the job swaps the whole queue out, writes it with the lock released,
 * sweeps old files when due, and repeats until it finds the queue empty. drain_scheduled_ keeps
 * that to one job at a time, which is why the appender, dir_ and last_sweep_secs_ need no lock.
 */
#include "sessions/observation_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.hpp"

namespace zv::sessions {

namespace fs = std::filesystem;

namespace {

void print_append_failure(const std::string& what) {
  std::fprintf(stderr, "zorvane: child_io::append_rotating: %s\n", what.c_str());
}

}  // namespace

// ------------------------------------------------------------------------------------------------ appender

RotatingAppender::RotatingAppender(fs::path file, std::uint64_t limit) : file_(std::move(file)), limit_(limit) {}

RotatingAppender::~RotatingAppender() { close_file(); }

bool RotatingAppender::needs_directory() {
  if (fd_ < 0) return true;
  struct stat st {};
  // An unlinked file stays writable through its descriptor, so writes would succeed and be lost; a
  // link count of zero gives it away.
  if (::fstat(fd_, &st) == 0 && st.st_nlink > 0) return false;
  close_file();
  return true;
}

bool RotatingAppender::open_file() {
  if (fd_ >= 0) return true;
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    print_append_failure("open " + file_.string() + ": " + std::strerror(errno));
    return false;
  }
  ::fchmod(fd_, 0600);
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

void RotatingAppender::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

bool RotatingAppender::rotate() {
  close_file();
  const fs::path rotated = fs::path(file_.string() + ".1");
  // ENOENT means there is nothing to move, and open_file() then creates the file. After another
  // error the descriptor stays closed, so append() gives up its remaining lines and the next call
  // opens the file again.
  if (::rename(file_.c_str(), rotated.c_str()) != 0 && errno != ENOENT) {
    print_append_failure("rotate " + file_.string() + ": " + std::strerror(errno));
    return false;
  }
  return open_file();
}

void RotatingAppender::write_out(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      print_append_failure("write " + file_.string() + ": " +
                           (written < 0 ? std::string(std::strerror(errno)) : std::string("short write")));
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  // After a failed write this still adds the bytes that got out, so the limit check in append()
  // follows the file's real length.
  size_ += done;
}

void RotatingAppender::append(const std::vector<std::string>& lines) {
  if (!open_file()) return;
  std::string batch;
  for (const auto& line : lines) {
    const std::uint64_t line_bytes = line.size() + 1;
    // The line feed counts too. With a limit of 100, size_ 60 and 20 bytes in the batch, a 19-byte
    // line makes exactly 100 and stays; a 20-byte one makes 101 and rotates, after the batch has
    // gone to the old file. A line longer than the limit is still written whole.
    if (size_ + batch.size() + line_bytes > limit_) {
      if (!batch.empty()) write_out(batch);
      batch.clear();
      if (!rotate()) return;
    }
    if (batch.empty()) batch.reserve(std::min<std::uint64_t>(limit_, 65'536));
    batch.append(line);
    batch.push_back('\n');
  }
  if (!batch.empty()) write_out(batch);
}

// ------------------------------------------------------------------------------------------------ writer

std::shared_ptr<ObservationWriter> ObservationWriter::create(ObservationWriterOptions options) {
  return std::shared_ptr<ObservationWriter>(new ObservationWriter(std::move(options)));
}

ObservationWriter::ObservationWriter(ObservationWriterOptions options) : options_(std::move(options)) {}

ObservationWriter::~ObservationWriter() {
  // No drain job holds the writer any more: what is still queued (a gathering drain job dropped with its pool)
  // is written out here rather than lost.
  if (!queue_.empty()) write_lines(queue_);
}

void ObservationWriter::submit(SessionObservation observation) {
  // Under overload the record is not even written out: the line would only be dropped.
  bool full = false;
  std::optional<std::uint64_t> report;
  {
    std::lock_guard lock(mutex_);
    // This check and the push below lock separately so that the JSON is built without the lock;
    // submitters passing the check together can take the queue slightly past the limit.
    full = queue_.size() >= options_.max_queued_lines;
    if (full) {
      ++dropped_total_;
      ++dropped_unreported_;
      report = take_due_drop_report_locked();
    }
  }
  if (full) {
    if (report) report_drops(*report);
    return;
  }
  observation.launch_id = launch_id();
  // Taken after the overload check, so a record dropped there uses up no number.
  observation.seq = next_seq_.fetch_add(1);
  observation.ts_ms = options_.clock->now_unix_ms();
  json::Writer writer;
  write_json(writer, observation);
  std::string line = writer.str();

  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
    // Only the submitter that flips the flag starts a job. drain() clears it under this same lock,
    // in the step that finds the queue empty, so no line is queued without a job to pick it up.
    schedule = !drain_scheduled_;
    drain_scheduled_ = true;
  }
  if (schedule) schedule_drain();
}

void ObservationWriter::schedule_drain() {
  if (options_.drain_delay.count() <= 0) {
    boost::asio::post(options_.executor, [self = shared_from_this()] { self->drain(); });
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(options_.executor, options_.drain_delay);
  // The handler holds the timer, since destroying it would cancel the wait, and ignores the error
  // code, so a cancelled wait drains as well.
  timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) { self->drain(); });
}

void ObservationWriter::drain() {
  for (;;) {
    std::vector<std::string> batch;
    std::optional<std::uint64_t> report;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);  // the queue starts again with no storage: a burst's memory goes with the batch
      queued_bytes_ = 0;
      if (batch.empty()) {
        drain_scheduled_ = false;
        report = take_due_drop_report_locked();
      }
    }
    if (batch.empty()) {
      if (report) report_drops(*report);
      return;
    }
    write_lines(batch);
    maybe_sweep();
  }
}

void ObservationWriter::write_lines(const std::vector<std::string>& lines) {
  if (!appender_ || appender_->needs_directory()) {
    auto target = prepare_write_target_blocking(options_.app_data_dir);
    if (!target) return;  // no directory: the lines are dropped without a word
    if (!appender_) appender_.emplace(target->file, options_.rotate_at_bytes);
    dir_ = target->dir;
  }
  appender_->append(lines);
}

void ObservationWriter::maybe_sweep() {
  if (dir_.empty()) return;
  const auto now = options_.clock->now_wall();
  // last_sweep_secs_ starts at 0, so the first batch sweeps at once.
  if (!sweep_due(last_sweep_secs_, unix_ms(now) / 1000)) return;
  enforce_retention_by_extension(dir_, {"jsonl", "1"}, kMaxFiles, kMaxTotalBytes, kMaxAge, now);
}

std::optional<std::uint64_t> ObservationWriter::take_due_drop_report_locked() {
  if (dropped_unreported_ == 0) return std::nullopt;
  const auto now = options_.clock->now_monotonic();
  // The first drop is reported at once. With the default interval, 500 more in the next 60 s only
  // add up; they go out as one count at a later drop or when a drain next finds the queue empty.
  if (last_drop_report_ && now - *last_drop_report_ < options_.drop_report_interval) return std::nullopt;
  last_drop_report_ = now;
  return std::exchange(dropped_unreported_, 0);
}

void ObservationWriter::report_drops(std::uint64_t count) {
  if (!options_.log) return;
  options_.log->push(log::LogCategory::Gateway, "warn",
                     fmt::format("Session observations: {} {} dropped because the writer fell behind", count,
                                 count == 1 ? "line" : "lines"));
}

std::size_t ObservationWriter::queued_lines() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t ObservationWriter::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

std::uint64_t ObservationWriter::dropped_total() const {
  std::lock_guard lock(mutex_);
  return dropped_total_;
}

}  // namespace zv::sessions
