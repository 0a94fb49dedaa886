#pragma once
// The gateway's HTTP/1.1 server: request and response types, lazy body reading under a per-route limit, and
// the accept loop. Beast stays inside http_server.cpp; handlers see only the plain types below.
//
// A handler receives a Request whose body has not been read yet: it reads it (at most once) with
// `read_body()`, under the limit the router set for its route, or never, in which case the connection is closed
// after the response so the unread bytes cannot be taken for the next request. A response either carries its
// whole body or a stream producer that writes it piece by piece (server-sent events).
//
// Every read and write on a connection runs under a time limit (ServerOptions), so a client that stops sending
// or stops reading cannot hold its connection, or the stream writing to it, for ever. A handler that throws and
// a connection task that fails are reported through the server's error hook.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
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

// A body at least this large is a large body (ServerOptions::large_request_executor).
inline constexpr std::size_t kLargeBodyBytes = 1024 * 1024;
// The body limit of every route that does not set its own.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;
// The Live Log category of every route that does not name its own, and of failures outside any route.
inline constexpr std::string_view kDefaultLogCategory = "gateway";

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
  std::string log_category{kDefaultLogCategory};  // the Live Log category of the route serving it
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
  // After a write that failed because the client stopped reading: for how long the connection took nothing
  // before it was given up (the write stall limit). None while writes succeed, and when the client closed or
  // reset its connection instead.
  virtual std::optional<std::chrono::milliseconds> stopped_reading_for() const { return std::nullopt; }
  // `on_gone` is called once, from any thread, when the client closes or resets its connection while the stream
  // runs, also between writes (at once when it already has); null stops the watch, and once that call returns the
  // earlier callback is not running and will not run. The callback must be quick and must not call back here.
  virtual void watch_client(std::function<void()> on_gone) = 0;
};
using StreamProducer = std::function<asio::awaitable<void>(StreamSink&)>;

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is written by it (chunked) and `body` is ignored. The chunked body's end ends the reply,
  // so the connection stays open for the client's next request.
  StreamProducer stream;
  // Runs once the response has been written (or its writing failed), on the connection's thread: what must not
  // start before the client has its answer. It must be short and must not throw.
  std::function<void()> after_sent;

  static Response json(unsigned status, std::string body);
  static Response text(unsigned status, std::string body);
  static Response empty(unsigned status);
  Response& with_header(std::string name, std::string value);
  // The first value of a header set on this response (name compared without regard to ASCII case).
  const std::string* header(std::string_view name) const;
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// A failure the server reports instead of losing it: a handler that threw (reported before its 500 is written)
// or a connection task that ended with an error (a stream producer that threw, for example).
struct ServerError {
  std::string_view log_category;  // the route's Live Log category; kDefaultLogCategory outside any route
  std::string_view method;        // the request in hand, empty when there was none
  std::string_view path;
  std::string_view error;  // the exception's text
};
// Called on the connection's thread; it must not block for long. Exceptions it throws are dropped.
using ErrorReporter = std::function<void(const ServerError&)>;

// How long the server waits on a client, and where it reports failures. Each time limit, when it runs out,
// closes the connection.
struct ServerOptions {
  // A request head must arrive in full within this time, counted from the accept for a connection's first
  // request and from its first byte for the later ones.
  std::chrono::milliseconds request_head_limit = std::chrono::seconds(30);
  // While a handler reads a request body, each read must bring new bytes within this time, and the whole body
  // must have arrived within this time plus what its bytes earn at `body_minimum_rate`: a body trickled a byte
  // at a time cannot hold its connection for ever.
  std::chrono::milliseconds body_stall_limit = std::chrono::seconds(30);
  std::size_t body_minimum_rate = 64 * 1024;  // bytes per second
  // How long a kept-alive connection may wait for its next request. Clients that keep connections idle for
  // longer (curl, Go and hyper pools) see the close while idle and open a new connection for their next request.
  std::chrono::milliseconds keep_alive_idle_limit = std::chrono::seconds(60);
  // A write to the client is given up when the connection has taken no byte of it for this long. A streamed
  // response whose client stopped reading then sees its client as gone (StreamSink::write returns false, and
  // StreamSink::stopped_reading_for tells why) instead of waiting for ever. Nothing limits a response's whole
  // duration: a stream may run as long as its client keeps reading, however slowly.
  std::chrono::milliseconds write_stall_limit = std::chrono::seconds(30);
  // Null: each failure is printed to stderr as one line.
  ErrorReporter report_error;
  // The answer to a request whose handler failed (after report_error); null: an empty 500.
  std::function<Response(const Request&)> internal_error_response;
  // When set, counts the requests in hand: from a request's head until its response was written in full.
  std::shared_ptr<std::atomic<std::size_t>> requests_in_flight;
  // Where accepted connections are served, in turn. Each must be run by one thread only (an io_context of its
  // own thread), so that a connection stays on that thread from accept to close. Empty: each connection runs on
  // a strand of its own on the listener's executor.
  std::vector<asio::any_io_executor> connection_executors;
  // Where the handler of a request with a large body (one that declares kLargeBodyBytes or more, or whose length is
  // not declared) runs, so that reading that body into its record, and what the handler does with it before it
  // answers, hold up no other connection of its connection's thread; the body's bytes are still read, and the
  // answer written, on the connection's thread. It must run one handler at a time (an io_context of one thread of
  // its own). Empty: on the connection's thread, as every other handler.
  asio::any_io_executor large_request_executor;
};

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
  friend asio::awaitable<Status> serve(Listener listener, Handler handler, ServerOptions options);
};

// Accepts and serves connections until accepting fails for good; returns that failure. Each connection runs
// on one of the options' connection executors, or on a strand of its own.
asio::awaitable<Status> serve(Listener listener, Handler handler, ServerOptions options = {});

}  // namespace zv::http
