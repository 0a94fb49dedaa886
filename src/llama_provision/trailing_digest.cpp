/*
 * Hashes a growing file on its own thread, with the writer and the thread meeting at one mutex and
 * one condition variable. The writer raises `target_`, the thread raises `hashed_` towards it, and
 * each wakes the other after a change. `finish` fixes the last target and waits for `done_`, which
 * the thread sets together with the digest or the error.
 */
#include "llama_provision/trailing_digest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "llama_provision/sha256.hpp"

namespace zv::llama_provision {

namespace {

// Small enough to stay in the processor's cache between the read and the hashing.
constexpr std::size_t kReadSize = 256 * 1024;

}  // namespace

TrailingFileDigest::TrailingFileDigest(std::filesystem::path path, std::uint64_t written, std::uint64_t max_lag)
    : path_(std::move(path)), max_lag_(max_lag), target_(written) {
  // Started in the constructor's body, when all the members the thread reads are initialised.
  thread_ = std::thread([this] { run(); });
}

TrailingFileDigest::~TrailingFileDigest() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void TrailingFileDigest::written_up_to(std::uint64_t end) {
  std::unique_lock lock(mutex_);
  target_ = end;
  changed_.notify_all();
  // With the default lag of 64 MiB, a writer at 100 MiB waits until 36 MiB are hashed. `done_`
  // also ends the wait, so a read error can't block the writer; `finish` reports it.
  changed_.wait(lock, [&] { return done_ || end - hashed_ <= max_lag_; });
}

Result<std::string> TrailingFileDigest::finish(std::uint64_t end) {
  std::unique_lock lock(mutex_);
  target_ = end;
  finishing_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return done_; });
  if (error_) return fail(*error_);
  return digest_;
}

void TrailingFileDigest::run() {
  auto end_with = [this](std::optional<std::string> error, std::string digest) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    digest_ = std::move(digest);
    done_ = true;
    changed_.notify_all();
  };
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    end_with(fmt::format("couldn't open {} to verify its content: {}", path_.string(), std::strerror(errno)), {});
    return;
  }
  Sha256 sha;
  std::vector<unsigned char> buffer(kReadSize);
  std::uint64_t hashed = 0;
  std::optional<std::string> error;
  while (true) {
    std::uint64_t upto = 0;
    {
      std::unique_lock lock(mutex_);
      // `finishing_` has to wake the thread too: if all bytes are hashed already, no new target
      // would.
      changed_.wait(lock, [&] { return stopping_ || hashed_ < target_ || finishing_; });
      if (stopping_ || (finishing_ && hashed_ >= target_)) break;
      upto = target_;
    }
    while (hashed < upto) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), upto - hashed));
      const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(hashed));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file is shorter than the writer reported, so it is an error and not a
      // normal end.
      if (got <= 0) {
        error = fmt::format("couldn't read {} while verifying its content: {}", path_.string(),
                            got == 0 ? "the file ended early" : std::strerror(errno));
        break;
      }
      sha.update(buffer.data(), static_cast<std::size_t>(got));
      hashed += static_cast<std::uint64_t>(got);
      std::lock_guard lock(mutex_);
      hashed_ = hashed;
      changed_.notify_all();
    }
    if (error) break;
  }
  ::close(fd);
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    stopped = stopping_ && !finishing_;
  }
  end_with(std::move(error), error || stopped ? std::string() : sha.hex());
}

}  // namespace zv::llama_provision
