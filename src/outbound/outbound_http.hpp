#pragma once
// The HTTP client of the outside services (the update service and its packages, the feedback service): libcurl
// with verified TLS, http and https only, redirects followed but never from https to plain http. Every call
// blocks: callers run it on the blocking pool, never on the gateway's I/O threads.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace zv::outbound {

// How long opening a connection to an outside service may take.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};

// A GET, or a POST when it carries a body.
struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::string user_agent = "Zorvane";
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0: no limit
  std::chrono::seconds stall{0};         // fails when no byte arrives for this long; 0: no limit
};

// The head of the final reply (after any redirect).
struct HttpReplyHead {
  unsigned status = 0;
  std::string reason;                                        // the status line's reason phrase, maybe empty
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  const std::string* header(std::string_view name) const;
  // "404 Not Found", or the number alone when the status line had no reason.
  std::string status_text() const;
};

// What the caller does with a reply as it arrives. `on_head` runs once the final head is in, before any of its
// body; `on_body` for every piece of the body. An error from either stops the transfer, and the call returns it.
struct ReplyHandler {
  std::function<Status(const HttpReplyHead&)> on_head;
  std::function<Status(std::string_view)> on_body;
};

// Sends the request; the error is the client's own text (connection refused, timed out, ...) or a handler's.
Result<HttpReplyHead> send(const HttpRequest& request, const ReplyHandler& handler);

struct HttpReply {
  HttpReplyHead head;
  std::string body;
};
// The whole reply, its body read up to `body_cap` bytes (a longer body fails the call).
Result<HttpReply> fetch(const HttpRequest& request, std::size_t body_cap);

}  // namespace zv::outbound
