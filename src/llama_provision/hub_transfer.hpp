#pragma once
// The outbound HTTP transfers of provisioning, on libcurl (TLS verified, redirects followed, never to a weaker
// scheme): the size query of a model file, the resumable transfer of one model file into its ".partial" with
// its ".partial.validator", and the whole-body fetch of an engine archive. All of them block: callers run them
// on the blocking pool, never on the gateway's I/O threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::llama_provision {

using CancelFlagRef = std::shared_ptr<std::atomic<bool>>;

// What a model-file transfer waits for: a fresh `stall` for every piece of the body (and for the answer), and
// `overall` from the moment the partial file is opened. Both read `clock`.
struct TransferSettings {
  std::shared_ptr<const Clock> clock;  // null: the system clock
  std::chrono::seconds stall{90};
  std::chrono::seconds overall{8 * 3600};
  bool compute_sha256 = false;  // hash the whole file on the way (the resumed prefix is read back first)
  // When set, the file is moved into place only with this digest; a finished file with another is deleted and
  // the transfer fails with `digest_mismatch_message(got, expected)`.
  std::optional<std::string> expected_sha256;
  std::function<std::string(const std::string&, const std::string&)> digest_mismatch_message;
};

struct TransferOutcome {
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // 64 lower-case hex digits, when asked for
};

// Called with the bytes of this file now in its partial file.
using TransferProgress = std::function<void(std::uint64_t)>;

std::filesystem::path partial_path(const std::filesystem::path& dest);
std::filesystem::path partial_validator_path(const std::filesystem::path& dest);

// A header value that is visible ASCII (tab allowed) and not empty.
bool is_visible_ascii(std::string_view value);
// "x-linked-size": digits with at most one leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_linked_size(std::string_view value);
// "<code> <reason>", the reason from the status line, or the standard phrase when the line had none.
std::string status_with_reason(long code, std::string_view reason);

// HEAD of a model file: "x-linked-size" when usable, else a known content length above zero; none otherwise.
std::optional<std::uint64_t> head_file_size(const std::string& url, std::chrono::milliseconds limit);

// Fetches `url` into `dest` by way of its partial file, resuming from it with Range and If-Range; at most two
// attempts (a 416, or a body cut short after some bytes arrived, starts the second). The file is moved into
// place only when its size equals the announced total and a 206 covered exactly the bytes asked for.
Result<TransferOutcome> download_one_file(const std::string& url, const std::filesystem::path& dest,
                                          const CancelFlagRef& cancel, const TransferProgress& progress,
                                          const TransferSettings& settings = {});

// The result of a whole-body GET held in memory.
struct MemoryFetch {
  enum class Outcome { ok, timed_out, request_error, bad_status, body_error } outcome = Outcome::ok;
  std::string status;  // "<code> <reason>" for bad_status
  std::string error;   // the client's text for request_error and body_error
  std::string body;
};
// GET with a limit on the answer's head and a further limit on the body. `cancel` (may be null) aborts it.
MemoryFetch fetch_to_memory(const std::string& url, std::chrono::milliseconds head_limit,
                            std::chrono::milliseconds body_limit, const CancelFlagRef& cancel);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// Hashes a file in 64 KiB reads; errors name the file.
Result<std::string> sha256_hex_of_file(const std::filesystem::path& path);

}  // namespace zv::llama_provision
