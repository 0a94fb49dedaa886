#include "http/http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <exception>

#include "async/on_strand.hpp"
#include "http/client_watch.hpp"
#include "http/timed_stream.hpp"
#include "util/memory_return.hpp"
#include "util/text.hpp"

namespace zv::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ------------------------------------------------------------------------------------------------ small types

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(util::ascii_lower(name), std::string(value));
}

const std::string* HeaderMap::first(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::optional<std::string_view> HeaderMap::first_visible(std::string_view name) const {
  const std::string* v = first(name);
  if (v == nullptr || !is_visible_ascii(*v)) return std::nullopt;
  return std::string_view(*v);
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return {};
}

asio::awaitable<BodyRead> Request::read_body() {
  if (!body_source) co_return BodyRead{};
  co_return co_await body_source->read(body_limit);
}

Response Response::json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response& Response::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (util::ascii_iequals(n, name)) return &v;
  }
  return nullptr;
}

// ------------------------------------------------------------------------------------------------ listener

struct Listener::Impl {
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

Result<Listener> Listener::bind(const asio::any_io_executor& executor, std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address syntax");
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return fail("invalid socket address syntax");
  const auto port_text = address.substr(colon + 1);
  if (port_text.empty()) return fail("invalid socket address syntax");
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9' || port > 65535) return fail("invalid socket address syntax");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return fail("invalid socket address syntax");
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));

  tcp::acceptor acceptor(executor);
  auto describe = [](const boost::system::error_code& e) {
    return e.message() + " (os error " + std::to_string(e.value()) + ")";
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(describe(ec));
  // A child process started later must not hold the gateway's port (the spawn helper also closes what it finds).
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail(describe(ec));
  if (acceptor.bind(endpoint, ec); ec) return fail(describe(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(describe(ec));
  return Listener(std::make_unique<Impl>(Impl{std::move(acceptor)}));
}

std::string Listener::local_address() const {
  boost::system::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return {};
  const auto ip = ep.address();
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(ep.port());
}

// ------------------------------------------------------------------------------------------------ connection

namespace {

using Parser = bhttp::request_parser<bhttp::string_body>;
using Duration = std::chrono::milliseconds;

// Request headers up to this size are accepted (coding clients send many).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// How much one read asks of the socket (Beast's own read size).
constexpr std::size_t kReadSize = 64 * 1024;
// What one read of a body of declared length asks of the socket: as much as has arrived, within these bounds, so
// that the room made ready for bytes still to come is never more than those that came.
constexpr std::size_t kFirstBodyReadStep = 16 * 1024;
constexpr std::size_t kBodyReadStep = 1024 * 1024;
// A large body (kLargeBodyBytes) leaves the allocator holding many megabytes once its request is done (what is built
// from it can take several times its size: a 3 MiB body of 100,000 small content parts parses into some 20 MB);
// they are given back to the system then.

// Every read below sets its own time limit just before it starts; none relies on a limit left from an earlier
// operation. When a limit runs out, the stream closes the socket and the operation fails.
//
// A write offers its bytes to the socket at once (the socket is in non-blocking mode): what the socket takes needs
// no wait and no completion handler, so a small response costs one system call and no trip through the executor's
// queue. When the socket takes nothing more, the write waits until it will, and offers the rest again at least
// every kWriteProbeEvery meanwhile. Its stall limit counts from the last byte the socket took: a client that keeps
// reading, however slowly, keeps its connection, and one that stops reading for the whole limit loses it. The
// socket holds little unsent data (kUnsentBytesCap), so a write waits for that little to go, not for half of a send
// buffer that the kernel may have grown to megabytes.

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

enum class WriteEnd { done, closed, stalled };

// How often a write that waits offers its bytes again, whether or not the socket was reported writable.
constexpr Duration kWriteProbeEvery = std::chrono::seconds(1);
// The unsent bytes a connection's socket may hold (TCP_NOTSENT_LOWAT).
constexpr int kUnsentBytesCap = 64 * 1024;

void cap_unsent_bytes(tcp::socket& socket) {
  const int cap = kUnsentBytesCap;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &cap, sizeof cap);
}

// Waits until the socket reports it can take more bytes, or until `at_most` has passed; the socket stays open
// either way and the connection's other operations on it go on.
asio::awaitable<void> wait_writable(TimedStream& stream, Duration at_most) {
  struct Wait {
    asio::cancellation_signal stop;
    bool ended = false;
  };
  auto wait = std::make_shared<Wait>();
  asio::steady_timer timer(stream.get_executor(), at_most);
  timer.async_wait([wait](const boost::system::error_code& ec) {
    if (!ec && !wait->ended) wait->stop.emit(asio::cancellation_type::total);
  });
  auto [ec] = co_await stream.socket().async_wait(tcp::socket::wait_write,
                                                  asio::bind_cancellation_slot(wait->stop.slot(), use_tuple));
  (void)ec;  // an error shows on the next write
  wait->ended = true;
  timer.cancel();
}

// Writes until `write_some(ec)` (a non-blocking write of what is left, answering the bytes it wrote) has written
// everything (`finished()`), the connection failed, or the socket took nothing for `stall`.
template <class WriteSome, class Finished>
asio::awaitable<WriteEnd> write_with_progress(TimedStream& stream, Duration stall, WriteSome write_some,
                                              Finished finished) {
  using Clock = std::chrono::steady_clock;
  auto progress_at = Clock::now();
  while (!finished()) {
    boost::system::error_code ec;
    const std::size_t written = write_some(ec);
    if (finished()) break;
    if (ec && !would_block(ec)) co_return WriteEnd::closed;
    const auto now = Clock::now();
    if (written > 0) progress_at = now;
    const auto left = std::chrono::duration_cast<Duration>(progress_at + stall - now);
    if (left <= Duration::zero()) co_return WriteEnd::stalled;
    co_await wait_writable(stream, std::min(left, kWriteProbeEvery));
  }
  co_return WriteEnd::done;
}

// Writes a buffer sequence in full.
template <class Buffers>
asio::awaitable<WriteEnd> write_all(TimedStream& stream, const Buffers& buffers, Duration stall) {
  beast::buffers_suffix<Buffers> rest(buffers);
  co_return co_await write_with_progress(
      stream, stall,
      [&](boost::system::error_code& ec) {
        const std::size_t n = stream.socket().write_some(rest, ec);
        rest.consume(n);
        return n;
      },
      [&] { return beast::buffer_bytes(rest) == 0; });
}

// Writes a serialized message, or only its header.
template <class Serializer>
asio::awaitable<WriteEnd> write_message(TimedStream& stream, Serializer& serializer, bool header_only, Duration stall) {
  serializer.split(header_only);
  co_return co_await write_with_progress(
      stream, stall, [&](boost::system::error_code& ec) { return bhttp::write_some(stream.socket(), serializer, ec); },
      [&] { return header_only ? serializer.is_header_done() : serializer.is_done(); });
}

class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(TimedStream& stream, beast::flat_buffer& buffer, Parser& parser, const ServerOptions& options)
      : stream_(stream), buffer_(buffer), parser_(parser), options_(options) {}

  asio::awaitable<BodyRead> read(std::size_t limit) override {
    BodyRead out = co_await read_once(limit);
    bytes_read_ = out.bytes.size();
    co_return out;
  }

  // Whether the connection may carry another request: the body was read in full, or there was none.
  bool drained() const { return complete_ || (!used_ && parser_.is_done()); }
  std::size_t bytes_read() const { return bytes_read_; }

 private:
  asio::awaitable<BodyRead> read_once(std::size_t limit) {
    if (used_) co_return failed("the request body was already read");
    used_ = true;
    started_ = std::chrono::steady_clock::now();
    if (parser_.is_done()) co_return BodyRead{};
    const auto declared = parser_.content_length();
    if (declared && *declared > limit) co_return too_large();
    parser_.body_limit(static_cast<std::uint64_t>(limit));
    if (!co_await send_continue_if_expected()) {
      co_return failed("Failed to buffer the request body: the connection was closed");
    }
    if (declared) co_return co_await read_declared_length(static_cast<std::size_t>(*declared));
    // Read by read, so that the time limit applies to a body that stops arriving, not to a long one.
    std::size_t arrived = 0;
    while (!parser_.is_done()) {
      stream_.expires_after(next_read_limit(arrived));
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, use_tuple);
      arrived += n;
      if (ec == bhttp::error::body_limit) co_return too_large();
      if (ec) co_return failed("Failed to buffer the request body: " + ec.message());
    }
    complete_ = true;
    BodyRead out;
    out.bytes = std::move(parser_.get().body());
    co_return out;
  }

  static BodyRead failed(std::string error) {
    return BodyRead{.outcome = BodyRead::Outcome::failed, .bytes = {}, .error = std::move(error)};
  }
  static BodyRead too_large() {
    return BodyRead{.outcome = BodyRead::Outcome::too_large, .bytes = {}, .error = "length limit exceeded"};
  }

  // How long the next read may take: the stall limit, or less when the body's deadline comes first. The deadline
  // counts from the start of the read and grows with the bytes that have arrived.
  std::chrono::steady_clock::duration next_read_limit(std::size_t arrived) const {
    const auto rate = std::max<std::size_t>(options_.body_minimum_rate, 1);
    const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(arrived) / static_cast<double>(rate)));
    const auto deadline = started_ + options_.body_stall_limit + earned;
    const auto left = deadline - std::chrono::steady_clock::now();
    return std::clamp<std::chrono::steady_clock::duration>(left, std::chrono::steady_clock::duration::zero(),
                                                           options_.body_stall_limit);
  }

  // A body of declared length goes straight into one string: first what the head's reads already buffered, then
  // reads of up to kBodyReadStep each (less while little has come), rather than buffer-sized reads through the
  // parser. The string reserves the declared length at once as address space, which the system backs with memory
  // only as bytes are written into it, and its size grows read by read: a head that declares a large body and sends
  // little of it holds little, and no read copies what came before it. Bytes past the body (a pipelined next
  // request) stay in the connection's buffer. Each read has its own time limit, as on the parser's road.
  asio::awaitable<BodyRead> read_declared_length(std::size_t length) {
    const std::size_t buffered = std::min(length, buffer_.size());
    std::string body;
    body.reserve(length);
    body.resize(buffered);
    asio::buffer_copy(asio::buffer(body.data(), buffered), buffer_.data());
    buffer_.consume(buffered);
    while (body.size() < length) {
      const std::size_t have = body.size();
      body.resize(have + std::min(length - have, std::clamp(have, kFirstBodyReadStep, kBodyReadStep)));
      stream_.expires_after(next_read_limit(have));
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(body.data() + have, body.size() - have), use_tuple);
      body.resize(have + n);
      if (ec == asio::error::eof) ec = bhttp::error::partial_message;
      if (ec) co_return failed("Failed to buffer the request body: " + ec.message());
    }
    complete_ = true;
    co_return BodyRead{.outcome = BodyRead::Outcome::ok, .bytes = std::move(body), .error = {}};
  }

  // A client that sent "Expect: 100-continue" waits for the interim reply before it sends the body; it is
  // sent only once the body is actually wanted, so a refusal before reading never invites the body.
  asio::awaitable<bool> send_continue_if_expected() {
    const auto& message = parser_.get();
    if (message.version() < 11 || !util::ascii_iequals(message[bhttp::field::expect], "100-continue")) co_return true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const asio::const_buffer interim(kContinue.data(), kContinue.size());
    co_return co_await write_all(stream_, interim, options_.write_stall_limit) == WriteEnd::done;
  }

  TimedStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerOptions& options_;
  bool used_ = false;
  bool complete_ = false;
  std::size_t bytes_read_ = 0;
  std::chrono::steady_clock::time_point started_;
};

class ChunkedSink final : public StreamSink {
 public:
  ChunkedSink(TimedStream& stream, Duration write_stall, std::shared_ptr<ClientGoneNotice> gone)
      : stream_(stream), write_stall_(write_stall), gone_(std::move(gone)) {}

  void watch_client(std::function<void()> on_gone) override { gone_->set_callback(std::move(on_gone)); }

  asio::awaitable<bool> write(std::string_view bytes) override {
    if (failed_) co_return false;
    if (bytes.empty()) co_return true;
    const auto chunk = bhttp::make_chunk(asio::const_buffer(bytes.data(), bytes.size()));
    co_return note(co_await write_all(stream_, chunk, write_stall_));
  }

  std::optional<std::chrono::milliseconds> stopped_reading_for() const override {
    if (!stalled_) return std::nullopt;
    return write_stall_;
  }

  asio::awaitable<bool> finish() {
    if (failed_) co_return false;
    const auto last = bhttp::make_chunk_last();
    co_return note(co_await write_all(stream_, last, write_stall_));
  }

 private:
  bool note(WriteEnd end) {
    failed_ = end != WriteEnd::done;
    stalled_ = end == WriteEnd::stalled;
    return !failed_;
  }

  TimedStream& stream_;
  Duration write_stall_;
  std::shared_ptr<ClientGoneNotice> gone_;
  bool failed_ = false;
  bool stalled_ = false;
};

Request to_request(const bhttp::request<bhttp::string_body>& message) {
  Request req;
  req.method = std::string(message.method_string());
  req.target = std::string(message.target());
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& field : message) req.headers.add(field.name_string(), field.value());
  return req;
}

template <class Message>
void copy_headers(Message& out, const Response& res) {
  for (const auto& [name, value] : res.headers) out.insert(name, value);
}

// Writes a whole response; false when the connection failed.
asio::awaitable<bool> write_plain(TimedStream& stream, Response& res, bool head, bool keep_alive,
                                  Duration write_stall) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), 11};
  copy_headers(out, res);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  // A 204 or 304 has no body and must not claim a length of 0: for a 304 it would stand for the cached entity's.
  if (res.status != 204 && res.status != 304) out.prepare_payload();
  bhttp::response_serializer<bhttp::string_body> serializer{out};
  co_return co_await write_message(stream, serializer, head, write_stall) == WriteEnd::done;
}

// Writes the header of a streamed response, then lets its producer write the body in chunks, with the client's
// connection watched meanwhile. False when the connection failed or must not carry another request (`keep_alive`
// false, or a body that could not be ended because a write to the client failed). A body that ended leaves the
// connection to the client's next request, whatever its events said (a stream that failed ends with its error).
asio::awaitable<bool> write_streamed(TimedStream& stream, Response& res, bool head, bool keep_alive,
                                     Duration write_stall, ClientWatch& watch) {
  bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), 11};
  copy_headers(out, res);
  out.keep_alive(keep_alive && !head);
  if (!head) out.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer{out};
  if (co_await write_message(stream, serializer, true, write_stall) != WriteEnd::done) co_return false;
  if (head) co_return false;
  auto gone = std::make_shared<ClientGoneNotice>();
  ChunkedSink sink(stream, write_stall, gone);
  struct StreamWatch {
    ClientWatch& watch;
    ~StreamWatch() { watch.end_stream_watch(); }
  } watching{watch};
  watch.watch_stream(gone);
  co_await res.stream(sink);
  const bool finished = co_await sink.finish();
  co_return finished&& keep_alive;
}

// A refused request's body is dropped a little at a time: many strangers' connections at once hold little.
asio::awaitable<void> discard_remaining_input(TimedStream& stream) {
  constexpr std::size_t kMaxDiscarded = 128 * 1024 * 1024;
  std::vector<char> scratch(4 * 1024);
  std::size_t discarded = 0;
  stream.expires_after(std::chrono::seconds(5));
  while (discarded < kMaxDiscarded) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    discarded += n;
  }
}

// Whether the request's body is large, or of a length the head does not declare.
bool declares_large_body(const Parser& parser) {
  if (parser.is_done()) return false;
  const auto declared = parser.content_length();
  return !declared || *declared >= kLargeBodyBytes;
}

// The body of a request whose handler runs on another thread: each read still runs on the connection's own, where
// its socket is.
class BodyOnConnection final : public BodySource {
 public:
  BodyOnConnection(std::shared_ptr<BodySource> inner, asio::any_io_executor connection)
      : inner_(std::move(inner)), connection_(std::move(connection)) {}

  asio::awaitable<BodyRead> read(std::size_t limit) override {
    co_return co_await async::awaited_on(connection_, inner_->read(limit));
  }

 private:
  std::shared_ptr<BodySource> inner_;
  asio::any_io_executor connection_;
};

// Parses the request head from the bytes the buffer already holds, as the head's read would before it reads
// from the socket, but without a trip through the executor's queue. True when the head is complete or the bytes
// cannot start a request (`ec` tells); false when more bytes must be read.
bool parse_buffered_head(beast::flat_buffer& buffer, Parser& parser, beast::error_code& ec) {
  if (buffer.size() == 0) return false;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == bhttp::error::need_more) {
    ec = {};
    return false;
  }
  return true;
}

// Waits on a kept-alive connection for the first bytes of its next request; false when the client closed the
// connection or stayed silent past the idle limit.
asio::awaitable<bool> await_next_request(TimedStream& stream, beast::flat_buffer& buffer, Duration idle) {
  stream.expires_after(idle);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), use_tuple);
  buffer.commit(n);
  co_return !ec;
}

// Counts one request in hand for as long as it lives.
class Counted {
 public:
  explicit Counted(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
    if (count_) ++*count_;
  }
  ~Counted() {
    if (count_) --*count_;
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// What every connection of one server shares.
struct ServerShared {
  Handler handler;
  ServerOptions options;
  // The threads that serve connections: each keeps the memory it allocated and that was freed, also by other
  // threads, until it collects it itself.
  std::vector<asio::any_io_executor> connection_executors;
  asio::any_io_executor timer_executor;
  mutable std::atomic<std::uint64_t> large_bodies{0};
};

// How long after the last large body every connection thread gives its free memory back: by then the parts other
// threads were still holding (the request's observation, its log lines) are freed too, and a burst of large bodies
// has ended.
constexpr auto kQuietBeforeReturn = std::chrono::seconds(1);

// Every connection thread's free memory, once no large body has been done with for kQuietBeforeReturn.
void return_free_memory_after_large_body(const std::shared_ptr<const ServerShared>& server) {
  const std::uint64_t body = ++server->large_bodies;
  auto timer = std::make_shared<asio::steady_timer>(server->timer_executor, kQuietBeforeReturn);
  // A server that has stopped serving returns nothing, and the wait does not keep it.
  timer->async_wait(
      [weak = std::weak_ptr<const ServerShared>(server), timer, body](const boost::system::error_code& ec) {
        const auto server = weak.lock();
        if (ec || !server || server->large_bodies.load() != body) return;
        if (server->connection_executors.empty()) util::return_free_memory();
        for (const auto& executor : server->connection_executors) {
          asio::post(executor, [] { util::return_free_memory(); });
        }
        if (const auto& large = server->options.large_request_executor) {
          asio::post(large, [] { util::return_free_memory(); });
        }
      });
}

// The request a connection is serving, kept beside the connection task so that a failure ending the task can
// be reported with it.
struct InFlight {
  std::string log_category{kDefaultLogCategory};
  std::string method;
  std::string path;
};

// What a connection task shares with its completion handler: the request in hand, and the signal whose slot the
// task is spawned with, through which its client watch cancels the running handler.
struct ConnectionTask {
  InFlight in_flight;
  asio::cancellation_signal client_gone;
};

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report(const ServerShared& server, std::string_view log_category, std::string_view method, std::string_view path,
            std::string_view error) noexcept {
  try {
    const ServerError failure{log_category, method, path, error};
    if (server.options.report_error) {
      server.options.report_error(failure);
    } else {
      std::fprintf(stderr, "Zorvane gateway: %.*s %.*s failed: %.*s\n", static_cast<int>(method.size()), method.data(),
                   static_cast<int>(path.size()), path.data(), static_cast<int>(error.size()), error.data());
    }
  } catch (...) {
    // A reporter that fails has nowhere left to report to.
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ServerShared> server,
                                       std::shared_ptr<ConnectionTask> task) {
  // Only a running handler may be cancelled (by the client watch); the connection's own reads and writes never.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  const ServerOptions& options = server->options;
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);  // for the writes made at once; asio's own operations need it anyway
  TimedStream stream(std::move(socket));
  beast::flat_buffer buffer;
  ClientWatch watch(stream.socket(), task->client_gone, [&buffer] { return buffer.size() == 0; });
  bool unread_body = false;
  for (bool first = true;; first = false) {
    // The head limit of a later request counts from its first byte; the wait for that byte has its own.
    if (!first && buffer.size() == 0) {
      const bool more = co_await await_next_request(stream, buffer, options.keep_alive_idle_limit);
      if (!more) break;
    }
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // each route applies its own limit when its body is read
    beast::error_code ec;
    if (!parse_buffered_head(buffer, parser, ec)) {
      stream.expires_after(options.request_head_limit);
      auto [read_ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
      (void)n;
      ec = read_ec;
    }
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        Response bad = Response::text(400, "Bad request");
        co_await write_plain(stream, bad, false, false, options.write_stall_limit);
      }
      break;
    }

    const Counted counted(options.requests_in_flight);
    Request req = to_request(parser.get());
    task->in_flight = InFlight{std::string(kDefaultLogCategory), req.method, req.path};
    const bool head_method = parser.get().method() == bhttp::verb::head;
    auto body = std::make_shared<ConnectionBody>(stream, buffer, parser, options);
    req.body_source = watch.watch_after(body);
    if (body->drained()) watch.arm();
    const bool client_keep_alive = parser.get().keep_alive();
    const bool elsewhere = options.large_request_executor && declares_large_body(parser);
    if (elsewhere) req.body_source = std::make_shared<BodyOnConnection>(req.body_source, stream.get_executor());

    std::optional<Response> answered;
    try {
      // An if, not a conditional expression: g++ 12 evaluates the operands of both arms of one holding co_await.
      if (elsewhere) {
        answered = co_await watch.run(async::awaited_on(options.large_request_executor, server->handler(req)));
      } else {
        answered = co_await watch.run(server->handler(req));
      }
    } catch (...) {
      report(*server, req.log_category, req.method, req.path, describe(std::current_exception()));
      answered = options.internal_error_response ? options.internal_error_response(req) : Response::empty(500);
    }
    if (!answered) break;  // the client went away before its answer began: nobody is left to answer
    Response& res = *answered;
    task->in_flight.log_category = req.log_category;
    const bool keep_alive = client_keep_alive && body->drained();
    const bool ok =
        res.stream ? co_await write_streamed(stream, res, head_method, keep_alive, options.write_stall_limit, watch)
                   : co_await write_plain(stream, res, head_method, keep_alive, options.write_stall_limit);
    if (res.after_sent) res.after_sent();
    unread_body = !body->drained();
    if (body->bytes_read() >= kLargeBodyBytes) {
      answered.reset();
      return_free_memory_after_large_body(server);
    }
    if (!ok || !keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // A refused request whose body was never read: keep reading (and dropping) it for a moment, so that closing
  // with unread bytes does not reset the connection before the client has read the refusal.
  if (unread_body) co_await discard_remaining_input(stream);
}

bool accept_error_is_transient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::connection_reset ||
         ec.value() == ENFILE;
}

}  // namespace

namespace {

// Where the next accepted connection is served: the server's connection executors in turn, or a new strand of the
// listener's executor when it has none.
class ConnectionPlacer {
 public:
  ConnectionPlacer(asio::any_io_executor listener, std::vector<asio::any_io_executor> executors)
      : listener_(std::move(listener)), executors_(std::move(executors)) {}

  asio::any_io_executor next() {
    if (executors_.empty()) return asio::make_strand(listener_);
    const asio::any_io_executor& chosen = executors_[next_];
    next_ = (next_ + 1) % executors_.size();
    return chosen;
  }

 private:
  asio::any_io_executor listener_;
  std::vector<asio::any_io_executor> executors_;
  std::size_t next_ = 0;
};

}  // namespace

asio::awaitable<Status> serve(Listener listener, Handler handler, ServerOptions options) {
  std::vector<asio::any_io_executor> connection_executors = options.connection_executors;
  ConnectionPlacer placer(listener.impl_->acceptor.get_executor(), std::move(options.connection_executors));
  auto shared = std::make_shared<ServerShared>();
  shared->handler = std::move(handler);
  shared->options = std::move(options);
  shared->connection_executors = std::move(connection_executors);
  shared->timer_executor = listener.impl_->acceptor.get_executor();
  std::shared_ptr<const ServerShared> server = std::move(shared);
  tcp::acceptor& acceptor = listener.impl_->acceptor;
  for (;;) {
    const asio::any_io_executor executor = placer.next();
    auto [ec, socket] = co_await acceptor.async_accept(executor, use_tuple);
    if (ec) {
      if (accept_error_is_transient(ec)) {
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      co_return fail(ec.message());
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    cap_unsent_bytes(socket);
    auto task = std::make_shared<ConnectionTask>();
    auto& client_gone = task->client_gone;
    asio::co_spawn(executor, serve_connection(std::move(socket), server, task),
                   asio::bind_cancellation_slot(client_gone.slot(), [server, task](const std::exception_ptr& failure) {
                     if (failure) {
                       const InFlight& in_flight = task->in_flight;
                       report(*server, in_flight.log_category, in_flight.method, in_flight.path, describe(failure));
                     }
                   }));
  }
}

}  // namespace zv::http
