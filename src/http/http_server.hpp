#pragma once
// The gateway's HTTP/1.1 server: request and response types, lazy body reading under a per-route limit, and
// the accept loop. Beast stays inside http_server.cpp; handlers see only the plain types below.
//
// A handler receives a Request whose body has not been read yet: it reads it (at most once) with
// `read_body()`, under the limit the router set for its route, or never, in which case the connection is closed
// after the response so the unread bytes cannot be taken for the next request. A response either carries its
// whole body or a stream producer that writes it piece by piece (server-sent events).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace zv::http {

namespace asio = boost::asio;

// The body limit of every route that does not set its own.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

// True when every byte is a visible ASCII character (0x20 to 0x7E) or a tab.
bool is_visible_ascii(std::string_view value);

// Request headers in arrival order, names lower-cased.
class HeaderMap {
 public:
  void add(std::string_view name, std::string_view value);
  // The first value of a header (name given in lower case), or nullptr.
  const std::string* first(std::string_view name) const;
  // The first value when it is present and visible ASCII (tab allowed); otherwise none.
  std::optional<std::string_view> first_visible(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct BodyRead {
  enum class Outcome { ok, too_large, failed };
  Outcome outcome = Outcome::ok;
  std::string bytes;  // the whole body when ok
  std::string error;  // what went wrong otherwise
};

// Reads a request's body once; implemented by the server over its connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual asio::awaitable<BodyRead> read(std::size_t limit) = 0;
};

struct Request {
  std::string method;                // as sent, e.g. "GET"
  std::string target;                // path and query as sent
  std::string path;                  // the target before "?"
  std::optional<std::string> query;  // the text after the first "?", when there is one
  HeaderMap headers;
  // Filled by the router.
  std::vector<std::pair<std::string, std::string>> params;  // path parameters, percent-decoded
  std::size_t body_limit = kDefaultBodyLimit;
  bool head = false;  // a HEAD request served by a GET route: the body of the response is not sent
  std::shared_ptr<BodySource> body_source;

  // The value of a path parameter ("" when the route has no such parameter).
  std::string_view param(std::string_view name) const;
  // Reads the whole body under `body_limit`. A request without a body source reads as empty.
  asio::awaitable<BodyRead> read_body();
};

// Where a streamed response writes its body.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Sends bytes to the client at once; false when the client has gone (the producer should stop).
  virtual asio::awaitable<bool> write(std::string_view bytes) = 0;
};
using StreamProducer = std::function<asio::awaitable<void>(StreamSink&)>;

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  StreamProducer stream;  // when set, the body is written by it (chunked) and `body` is ignored

  static Response json(unsigned status, std::string body);
  static Response text(unsigned status, std::string body);
  static Response empty(unsigned status);
  Response& with_header(std::string name, std::string value);
  // The first value of a header set on this response (name compared without regard to ASCII case).
  const std::string* header(std::string_view name) const;
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// A bound TCP listener, not yet accepting.
class Listener {
 public:
  // Binds "ip:port" at once (port 0 picks a free one). The error is the operating system's text.
  static Result<Listener> bind(const asio::any_io_executor& executor, std::string_view address);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // "ip:port" as actually bound.
  std::string local_address() const;

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend asio::awaitable<Status> serve(Listener listener, Handler handler);
};

// Accepts and serves connections until accepting fails for good; returns that failure.
asio::awaitable<Status> serve(Listener listener, Handler handler);

}  // namespace zv::http
