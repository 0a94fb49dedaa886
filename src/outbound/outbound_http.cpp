#include "outbound/outbound_http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "util/text.hpp"

namespace zv::outbound {

namespace {

void ensure_curl_global() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Transfer {
  CURL* curl = nullptr;
  const ReplyHandler* handler = nullptr;
  HttpReplyHead head;
  bool head_delivered = false;
  std::optional<Error> stopped;  // a handler's error, which ended the transfer

  // Hands the head over once; false when its handler refused it.
  bool deliver_head() {
    if (head_delivered) return !stopped;
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<unsigned>(status);
    if (handler->on_head) {
      if (Status s = handler->on_head(head); !s) stopped = std::move(s).take_error();
    }
    return !stopped;
  }
};

// Header lines of every reply head; a status line starts a new head (a redirect's or a 100's is replaced).
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.head.headers.clear();
    t.head.reason.clear();
    const auto first_space = line.find(' ');
    const auto second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
    if (second_space != std::string_view::npos)
      t.head.reason = std::string(util::trim_ascii_ws(line.substr(second_space + 1)));
    return size * count;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.head.headers.emplace_back(util::ascii_lower(util::trim_ascii_ws(line.substr(0, colon))),
                                std::string(util::trim_ascii_ws(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.deliver_head()) return 0;
  if (t.handler->on_body) {
    if (Status s = t.handler->on_body(std::string_view(data, size * count)); !s) {
      t.stopped = std::move(s).take_error();
      return 0;
    }
  }
  return size * count;
}

struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  CurlHandle() = default;
  ~CurlHandle() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
};

}  // namespace

const std::string* HttpReplyHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::string HttpReplyHead::status_text() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

Result<HttpReplyHead> send(const HttpRequest& request, const ReplyHandler& handler) {
  ensure_curl_global();
  CurlHandle h;
  if (h.curl == nullptr) return fail("couldn't set up the HTTP client");
  Transfer t{.curl = h.curl, .handler = &handler};
  char error[CURL_ERROR_SIZE] = {};
  const bool https = request.url.starts_with("https://");
  curl_easy_setopt(h.curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h.curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(outbound::kConnectTimeout.count()));
  curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h.curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h.curl, CURLOPT_ACCEPT_ENCODING, nullptr);  // the bytes as the service sent them
  curl_easy_setopt(h.curl, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h.curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &t);
  if (request.timeout.count() > 0)
    curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.stall.count() > 0) {
    curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall.count()));
  }
  for (const auto& [name, value] : request.headers) {
    h.headers = curl_slist_append(h.headers, fmt::format("{}: {}", name, value).c_str());
  }
  if (request.body) {
    // Without this, curl would add "Expect: 100-continue" to larger bodies and wait for the service's go-ahead.
    h.headers = curl_slist_append(h.headers, "Expect:");
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);

  const CURLcode code = curl_easy_perform(h.curl);
  if (t.stopped) return std::move(*t.stopped);
  if (code != CURLE_OK) return fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
  // A reply without a body never reached the body callback.
  if (!t.deliver_head()) return std::move(*t.stopped);
  return std::move(t.head);
}

Result<HttpReply> fetch(const HttpRequest& request, std::size_t body_cap) {
  std::string body;
  ReplyHandler handler;
  handler.on_body = [&body, body_cap](std::string_view piece) -> Status {
    if (body.size() + piece.size() > body_cap) {
      return fail(fmt::format("the reply's body is larger than {} bytes", body_cap));
    }
    body.append(piece);
    return {};
  };
  auto head = send(request, handler);
  if (!head) return std::move(head).take_error();
  return HttpReply{std::move(head).value(), std::move(body)};
}

}  // namespace zv::outbound
