#include "llama_provision/hub_transfer.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "llama_provision/disk_space.hpp"
#include "llama_provision/sha256.hpp"
#include "llama_provision/trailing_digest.hpp"
#include "outbound/outbound_http.hpp"
#include "util/text.hpp"

namespace zv::llama_provision {

namespace fs = std::filesystem;
using Clock_ = std::chrono::steady_clock;

namespace {

constexpr long kPieceSize = 512 * 1024;

// One libcurl global initialisation for the process (thread-safe since curl 7.84, done once anyway).
void ensure_curl_global() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The headers of the latest response head (a redirect's or 1xx head is replaced by the next one).
struct Head {
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::optional<std::string> get(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<Head*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    head->headers.clear();
    head->reason.clear();
    // "HTTP/1.1 206 Partial Content": the reason is what follows the code.
    const auto first_space = line.find(' ');
    if (first_space != std::string_view::npos) {
      const auto second_space = line.find(' ', first_space + 1);
      if (second_space != std::string_view::npos)
        head->reason = std::string(util::trim_ascii_ws(line.substr(second_space + 1)));
    }
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    head->headers.emplace_back(lower(util::trim_ascii_ws(line.substr(0, colon))),
                               std::string(util::trim_ascii_ws(line.substr(colon + 1))));
  }
  return size * count;
}

struct CurlHandle {
  CURL* curl;
  curl_slist* headers = nullptr;
  CurlHandle() : curl(curl_easy_init()) {}
  ~CurlHandle() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
};

// The settings every outbound request shares: the address's own scheme for every redirect hop (an https
// address is never followed to plain http), verified TLS, no signals, a connect limit.
void common_setup(CURL* curl, const std::string& url, char* error_buffer, Head& head) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  const bool https = url.starts_with("https://");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(outbound::kConnectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Zorvane");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);  // the bytes as stored, never re-encoded
}

std::string curl_error_text(CURLcode code, const char* buffer) {
  return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// "bytes <first>-<last>/<total>" (total may be "*").
struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = util::trim_ascii_ws(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = parse_u64(util::trim_ascii_ws(value.substr(0, dash)));
  if (!first) return std::nullopt;
  ContentRange out{*first, std::nullopt};
  const auto total = util::trim_ascii_ws(value.substr(slash + 1));
  if (total != "*") {
    out.total = parse_u64(total);
    if (!out.total) return std::nullopt;
  }
  return out;
}

// Hashes a file's bytes into `sha`; errors name the file.
Status hash_file_into(const fs::path& path, Sha256& sha) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(fmt::format("couldn't open {} to verify its content: {}", path.string(), std::strerror(errno)));
  std::vector<unsigned char> buffer(65'536);
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("couldn't read {} while verifying its content: {}", path.string(), std::strerror(err)));
    }
    if (got == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return {};
}

// Why this transfer's own callbacks stopped it.
enum class Stop { none, cancelled, stalled, deadline, head_refused, write_failed, range_mismatch };

struct Attempt {
  const std::string* url;
  fs::path partial;
  fs::path validator;
  std::uint64_t resume_from = 0;
  const CancelFlagRef* cancel;
  const TransferProgress* progress;
  const TransferSettings* settings;
  const Clock* clock;
  bool want_digest = false;
  std::unique_ptr<TrailingFileDigest> digest;  // from the partial file's first byte, behind the writes
  Head head;
  CURL* curl = nullptr;

  bool head_done = false;
  long status = 0;
  bool resuming = false;
  std::optional<std::uint64_t> expected_total;
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t received_this_attempt = 0;
  Clock_::time_point last_data;
  std::optional<Clock_::time_point> deadline;
  Stop stop = Stop::none;
  std::string stop_detail;

  ~Attempt() {
    if (fd >= 0) ::close(fd);
  }

  // Decides from the final response head what the body means; false stops the transfer.
  bool process_head() {
    head_done = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      stop = Stop::head_refused;
      return false;
    }
    auto validator_value = head.get("etag");
    if (!validator_value) validator_value = head.get("last-modified");
    if (validator_value && is_visible_ascii(*validator_value)) {
      std::ofstream out(validator, std::ios::binary | std::ios::trunc);
      out << *validator_value;
    }
    resuming = resume_from > 0 && status == 206;
    std::optional<std::uint64_t> content_length;
    if (auto length = head.get("content-length")) content_length = parse_u64(*length);
    if (resuming) {
      auto range = head.get("content-range");
      auto parsed = range ? parse_content_range(*range) : std::nullopt;
      if (!parsed || parsed->first != resume_from) {
        stop = Stop::range_mismatch;
        stop_detail = range.value_or("none");
        return false;
      }
      expected_total = parsed->total;
      if (!expected_total && content_length) expected_total = *content_length + resume_from;
    } else if (status == 206) {
      // A range answer to a request that asked for none: only its own Content-Range tells what it is.
      auto range = head.get("content-range");
      auto parsed = range ? parse_content_range(*range) : std::nullopt;
      if (!parsed || parsed->first != 0) {
        stop = Stop::range_mismatch;
        stop_detail = range.value_or("none");
        return false;
      }
      expected_total = parsed->total;
    } else {
      expected_total = content_length;
    }
    if (resuming) {
      fd = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) {
        stop = Stop::write_failed;
        stop_detail = fmt::format("couldn't open {} to resume: {}", partial.string(), std::strerror(errno));
        return false;
      }
      written = resume_from;
    } else {
      fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        stop = Stop::write_failed;
        stop_detail = fmt::format("couldn't create {}: {}", partial.string(), std::strerror(errno));
        return false;
      }
      written = 0;
    }
    if (want_digest) digest = std::make_unique<TrailingFileDigest>(partial, written);
    (*progress)(written);
    deadline = clock->now_monotonic() + settings->overall;
    return true;
  }

  bool check_stops() {
    if ((*cancel) && (*cancel)->load()) {
      stop = Stop::cancelled;
      return false;
    }
    const auto now = clock->now_monotonic();
    if (deadline && now >= *deadline) {
      stop = Stop::deadline;
      return false;
    }
    if (now - last_data >= settings->stall) {
      stop = Stop::stalled;
      return false;
    }
    return true;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const size_t n = size * count;
  if (!a->head_done && !a->process_head()) return 0;
  if (!a->check_stops()) return 0;
  a->last_data = a->clock->now_monotonic();
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(a->fd, data + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      a->stop = Stop::write_failed;
      a->stop_detail = fmt::format("couldn't write to {}: {}", a->partial.string(), std::strerror(errno));
      return 0;
    }
    done += static_cast<std::size_t>(put);
  }
  a->written += n;
  a->received_this_attempt += n;
  if (a->digest) a->digest->written_up_to(a->written);
  (*a->progress)(a->written);
  return n;
}

int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(user);
  return a->check_stops() ? 0 : 1;
}

std::string_view standard_reason(long code) {
  switch (code) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

fs::path partial_path(const fs::path& dest) {
  auto out = dest;
  out += ".partial";
  return out;
}

fs::path partial_validator_path(const fs::path& dest) {
  auto out = dest;
  out += ".partial.validator";
  return out;
}

bool is_visible_ascii(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_linked_size(std::string_view value) {
  if (!is_visible_ascii(value)) return std::nullopt;
  value = util::trim_ascii_ws(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  return parse_u64(value);
}

std::string status_with_reason(long code, std::string_view reason) {
  if (reason.empty()) reason = standard_reason(code);
  return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

std::optional<std::uint64_t> head_file_size(const std::string& url, std::chrono::milliseconds limit) {
  ensure_curl_global();
  CurlHandle h;
  if (h.curl == nullptr) return std::nullopt;
  char error[CURL_ERROR_SIZE] = {0};
  Head head;
  common_setup(h.curl, url, error, head);
  curl_easy_setopt(h.curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (curl_easy_perform(h.curl) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::nullopt;
  if (auto linked = head.get("x-linked-size")) {
    if (auto size = parse_linked_size(*linked)) return size;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(h.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0) return static_cast<std::uint64_t>(length);
  return std::nullopt;
}

Result<TransferOutcome> download_one_file(const std::string& url, const fs::path& dest, const CancelFlagRef& cancel,
                                          const TransferProgress& progress, const TransferSettings& settings) {
  ensure_curl_global();
  const auto clock = settings.clock ? settings.clock : system_clock();
  const auto partial = partial_path(dest);
  const auto validator = partial_validator_path(dest);
  const TransferProgress report = progress ? progress : TransferProgress([](std::uint64_t) {});
  constexpr int kAttempts = 2;
  for (int attempt_number = 0; attempt_number < kAttempts; ++attempt_number) {
    const bool last = attempt_number + 1 == kAttempts;
    Attempt a{.url = &url,
              .partial = partial,
              .validator = validator,
              .cancel = &cancel,
              .progress = &report,
              .settings = &settings,
              .clock = clock.get(),
              .want_digest = settings.compute_sha256 || settings.expected_sha256.has_value()};
    a.resume_from = size_or_zero(partial);
    CurlHandle h;
    if (h.curl == nullptr) return fail(fmt::format("couldn't reach Hugging Face to download {}: out of memory", url));
    a.curl = h.curl;
    char error[CURL_ERROR_SIZE] = {0};
    common_setup(h.curl, url, error, a.head);
    if (a.resume_from > 0) {
      h.headers = curl_slist_append(h.headers, fmt::format("Range: bytes={}-", a.resume_from).c_str());
      std::ifstream in(validator, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const std::string whole = text.str();
      const auto stored = util::trim_ascii_ws(whole);
      if (in && !stored.empty()) h.headers = curl_slist_append(h.headers, fmt::format("If-Range: {}", stored).c_str());
      curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
    }
    curl_easy_setopt(h.curl, CURLOPT_BUFFERSIZE, kPieceSize);
    curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(h.curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h.curl, CURLOPT_XFERINFOFUNCTION, on_tick);
    curl_easy_setopt(h.curl, CURLOPT_XFERINFODATA, &a);
    a.last_data = clock->now_monotonic();
    const CURLcode code = curl_easy_perform(h.curl);
    const std::string curl_text = curl_error_text(code, error);

    switch (a.stop) {
      case Stop::cancelled: return fail("Setup was cancelled.");
      case Stop::deadline:
        return fail(fmt::format("download of {} didn't finish within {}h \u2014 check your connection and try again",
                                url, settings.overall.count() / 3600));
      case Stop::stalled:
        return fail(fmt::format("download of {} stalled \u2014 no data received for {}s", url, settings.stall.count()));
      case Stop::write_failed: return fail(a.stop_detail);
      case Stop::range_mismatch:
        return fail(
            fmt::format("download of {} got a partial answer for other bytes than asked for (asked from byte {}, "
                        "got Content-Range {}) \u2014 kept the partial file; try Set up again",
                        url, a.resume_from, a.stop_detail));
      case Stop::head_refused:
      case Stop::none: break;
    }
    if (code != CURLE_OK && a.stop == Stop::none && !a.head_done) {
      long status = 0;
      curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
      if (status == 0) return fail(fmt::format("couldn't reach Hugging Face to download {}: {}", url, curl_text));
    }
    if (!a.head_done && code == CURLE_OK && !a.process_head() && a.stop != Stop::head_refused) {
      return fail(a.stop_detail);
    }
    if (a.stop == Stop::head_refused || (!a.head_done && code != CURLE_OK)) {
      long status = a.status;
      if (status == 0) curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
      if (status == 416 && attempt_number == 0) {
        remove_quietly(partial);
        remove_quietly(validator);
        report(0);
        continue;
      }
      return fail(fmt::format("Hugging Face returned {} for {}", status_with_reason(status, a.head.reason), url));
    }
    if (code != CURLE_OK) {
      if (!last && a.received_this_attempt > 0) continue;  // resume the cut body once, from what arrived
      return fail(fmt::format("download of {} failed mid-transfer: {}", url, curl_text));
    }
    if (a.expected_total && a.written != *a.expected_total) {
      if (!last && a.written > a.resume_from) continue;
      return fail(
          fmt::format("download of {} ended early ({} of {} bytes) \u2014 kept the partial file; Set up again "
                      "resumes it",
                      url, a.written, *a.expected_total));
    }
    if (::fsync(a.fd) != 0 && errno != EINVAL) {
      return fail(fmt::format("couldn't flush {}: {}", partial.string(), std::strerror(errno)));
    }
    ::close(a.fd);
    a.fd = -1;
    std::optional<std::string> digest;
    if (a.digest) {
      auto hashed = a.digest->finish(a.written);
      if (!hashed) return fail(hashed.error());
      digest = std::move(*hashed);
    }
    if (settings.expected_sha256 && *digest != *settings.expected_sha256) {
      remove_quietly(partial);
      remove_quietly(validator);
      return fail(settings.digest_mismatch_message
                      ? settings.digest_mismatch_message(*digest, *settings.expected_sha256)
                      : fmt::format("{} didn't match its expected SHA-256", url));
    }
    std::error_code ec;
    fs::rename(partial, dest, ec);
    if (ec) {
      return fail(fmt::format("downloaded {} but couldn't move it into place at {}: {}", partial.string(),
                              dest.string(), ec.message()));
    }
    remove_quietly(validator);
    return TransferOutcome{a.written, digest};
  }
  return fail(fmt::format("download of {} failed mid-transfer: no attempt left", url));
}

namespace {

struct MemoryAttempt {
  std::string body;
  const CancelFlagRef* cancel;
  std::chrono::steady_clock::time_point head_deadline;
  std::chrono::steady_clock::time_point body_deadline;
  bool body_started = false;
  bool timed_out = false;
  bool cancelled = false;
};

size_t on_memory_body(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<MemoryAttempt*>(user);
  if (!a->body_started) {
    a->body_started = true;
    a->body_deadline = Clock_::now() + (a->body_deadline - a->head_deadline);
  }
  a->body.append(data, size * count);
  return size * count;
}

int on_memory_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<MemoryAttempt*>(user);
  if (*a->cancel && (*a->cancel)->load()) {
    a->cancelled = true;
    return 1;
  }
  const auto now = Clock_::now();
  if (now >= (a->body_started ? a->body_deadline : a->head_deadline)) {
    a->timed_out = true;
    return 1;
  }
  return 0;
}

}  // namespace

MemoryFetch fetch_to_memory(const std::string& url, std::chrono::milliseconds head_limit,
                            std::chrono::milliseconds body_limit, const CancelFlagRef& cancel) {
  ensure_curl_global();
  MemoryFetch out;
  CurlHandle h;
  if (h.curl == nullptr) {
    out.outcome = MemoryFetch::Outcome::request_error;
    out.error = "out of memory";
    return out;
  }
  char error[CURL_ERROR_SIZE] = {0};
  Head head;
  common_setup(h.curl, url, error, head);
  MemoryAttempt a{.cancel = &cancel};
  // The body's limit runs from its first byte: stored here as an offset from the head deadline.
  a.head_deadline = Clock_::now() + head_limit;
  a.body_deadline = a.head_deadline + body_limit;
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, on_memory_body);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(h.curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.curl, CURLOPT_XFERINFOFUNCTION, on_memory_tick);
  curl_easy_setopt(h.curl, CURLOPT_XFERINFODATA, &a);
  const CURLcode code = curl_easy_perform(h.curl);
  long status = 0;
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
  if (a.timed_out || code == CURLE_OPERATION_TIMEDOUT) {
    out.outcome = MemoryFetch::Outcome::timed_out;
    return out;
  }
  if (a.cancelled) {
    out.outcome = MemoryFetch::Outcome::request_error;
    out.error = "cancelled";
    return out;
  }
  if (code != CURLE_OK && status == 0) {
    out.outcome = MemoryFetch::Outcome::request_error;
    out.error = curl_error_text(code, error);
    return out;
  }
  if (status < 200 || status > 299) {
    out.outcome = MemoryFetch::Outcome::bad_status;
    out.status = status_with_reason(status, head.reason);
    return out;
  }
  if (code != CURLE_OK) {
    out.outcome = MemoryFetch::Outcome::body_error;
    out.error = curl_error_text(code, error);
    return out;
  }
  out.body = std::move(a.body);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

Result<std::string> sha256_hex_of_file(const fs::path& path) {
  Sha256 sha;
  if (auto hashed = hash_file_into(path, sha); !hashed) return std::move(hashed).take_error();
  return sha.hex();
}

}  // namespace zv::llama_provision
