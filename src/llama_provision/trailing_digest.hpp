#pragma once
// The SHA-256 of a file that is being written, computed on a thread of its own that reads the written bytes
// back (from the page cache, as they were just written) and trails the writer. The writer only says how far
// the file is written; it waits only when the digest falls more than `max_lag` bytes behind, so a slow disk
// read never lets the lag grow without bound. A file resumed from its partial bytes is hashed from its first
// byte like any other: the old bytes are read while the new ones arrive.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/result.hpp"

namespace zv::llama_provision {

class TrailingFileDigest {
 public:
  // Hashes `path` from byte 0 up to what the writer reports; `written` bytes are there already.
  TrailingFileDigest(std::filesystem::path path, std::uint64_t written, std::uint64_t max_lag = 64ull << 20);
  ~TrailingFileDigest();  // stops the thread without waiting for the rest
  TrailingFileDigest(const TrailingFileDigest&) = delete;
  TrailingFileDigest& operator=(const TrailingFileDigest&) = delete;

  // The file now holds `end` bytes. Waits while the digest is more than the allowed lag behind.
  void written_up_to(std::uint64_t end);
  // Waits until the first `end` bytes are hashed; the digest as 64 lower-case hex digits, or the read error
  // ("couldn't open {} to verify its content: {}", "couldn't read {} while verifying its content: {}").
  Result<std::string> finish(std::uint64_t end);

 private:
  void run();

  const std::filesystem::path path_;
  const std::uint64_t max_lag_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t target_;
  std::uint64_t hashed_ = 0;
  bool stopping_ = false;
  bool finishing_ = false;
  bool done_ = false;  // the thread has ended: the digest or the error is set
  std::optional<std::string> error_;
  std::string digest_;
  std::thread thread_;
};

}  // namespace zv::llama_provision
