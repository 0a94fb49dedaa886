#include "http/http_server.hpp"
#include "util/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>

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
  const std::string wanted = util::ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (util::ascii_lower(n) == wanted) return &v;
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
  unsigned port = 0;
  for (char c : address.substr(colon + 1)) {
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

// Request headers up to this size are accepted (coding clients send many).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  asio::awaitable<BodyRead> read(std::size_t limit) override {
    BodyRead out;
    if (used_) {
      out.outcome = BodyRead::Outcome::failed;
      out.error = "the request body was already read";
      co_return out;
    }
    used_ = true;
    if (parser_.is_done()) co_return out;
    const auto declared = parser_.content_length();
    if (declared && *declared > limit) {
      out.outcome = BodyRead::Outcome::too_large;
      out.error = "length limit exceeded";
      co_return out;
    }
    parser_.body_limit(static_cast<std::uint64_t>(limit));
    if (!co_await send_continue_if_expected()) {
      out.outcome = BodyRead::Outcome::failed;
      out.error = "Failed to buffer the request body: the connection was closed";
      co_return out;
    }
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, use_tuple);
    (void)n;
    if (ec == bhttp::error::body_limit) {
      out.outcome = BodyRead::Outcome::too_large;
      out.error = "length limit exceeded";
      co_return out;
    }
    if (ec) {
      out.outcome = BodyRead::Outcome::failed;
      out.error = "Failed to buffer the request body: " + ec.message();
      co_return out;
    }
    complete_ = true;
    out.bytes = std::move(parser_.get().body());
    co_return out;
  }

  // Whether the connection may carry another request: the body was read in full, or there was none.
  bool drained() const { return complete_ || (!used_ && parser_.is_done()); }

 private:
  // A client that sent "Expect: 100-continue" waits for the interim reply before it sends the body; it is
  // sent only once the body is actually wanted, so a refusal before reading never invites the body.
  asio::awaitable<bool> send_continue_if_expected() {
    const auto& message = parser_.get();
    if (message.version() < 11 || !beast::iequals(message[bhttp::field::expect], "100-continue")) co_return true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
    (void)n;
    co_return !ec;
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool used_ = false;
  bool complete_ = false;
};

class ChunkedSink final : public StreamSink {
 public:
  explicit ChunkedSink(beast::tcp_stream& stream) : stream_(stream) {}

  asio::awaitable<bool> write(std::string_view bytes) override {
    if (failed_) co_return false;
    if (bytes.empty()) co_return true;
    stream_.expires_never();
    auto [ec, n] = co_await asio::async_write(
        stream_, bhttp::make_chunk(asio::const_buffer(bytes.data(), bytes.size())), use_tuple);
    (void)n;
    if (ec) failed_ = true;
    co_return !failed_;
  }

  asio::awaitable<bool> finish() {
    if (failed_) co_return false;
    auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk_last(), use_tuple);
    (void)n;
    co_return !ec;
  }

 private:
  beast::tcp_stream& stream_;
  bool failed_ = false;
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
asio::awaitable<bool> write_plain(beast::tcp_stream& stream, Response& res, bool head, bool keep_alive) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), 11};
  copy_headers(out, res);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  // A 204 or 304 has no body and must not claim a length of 0: for a 304 it would stand for the cached entity's.
  if (res.status != 204 && res.status != 304) out.prepare_payload();
  stream.expires_after(std::chrono::seconds(60));
  if (head) {
    bhttp::response_serializer<bhttp::string_body> sr{out};
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
    (void)n;
    co_return !ec;
  }
  auto [ec, n] = co_await bhttp::async_write(stream, out, use_tuple);
  (void)n;
  co_return !ec;
}

// Writes the header of a streamed response, then lets its producer write the body in chunks.
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, Response& res, bool head, bool keep_alive) {
  bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), 11};
  copy_headers(out, res);
  out.keep_alive(keep_alive);
  if (!head) out.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{out};
  stream.expires_after(std::chrono::seconds(60));
  auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
  (void)n;
  if (ec) co_return false;
  if (head) co_return true;
  ChunkedSink sink(stream);
  co_await res.stream(sink);
  co_return co_await sink.finish();
}

asio::awaitable<void> discard_remaining_input(beast::tcp_stream& stream) {
  constexpr std::size_t kMaxDiscarded = 128 * 1024 * 1024;
  std::vector<char> scratch(64 * 1024);
  std::size_t discarded = 0;
  stream.expires_after(std::chrono::seconds(5));
  while (discarded < kMaxDiscarded) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    discarded += n;
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Handler> handler) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool unread_body = false;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // each route applies its own limit when its body is read
    stream.expires_after(std::chrono::seconds(300));
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    (void)n;
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        Response bad = Response::text(400, "Bad request");
        co_await write_plain(stream, bad, false, false);
      }
      break;
    }
    stream.expires_never();

    Request req = to_request(parser.get());
    const bool head_method = parser.get().method() == bhttp::verb::head;
    auto body = std::make_shared<ConnectionBody>(stream, buffer, parser);
    req.body_source = body;
    const bool client_keep_alive = parser.get().keep_alive();

    Response res;
    try {
      res = co_await (*handler)(req);
    } catch (const std::exception&) {
      res = Response::empty(500);
    }
    const bool keep_alive = client_keep_alive && body->drained() && !res.stream;
    const bool ok = res.stream ? co_await write_streamed(stream, res, head_method, false)
                               : co_await write_plain(stream, res, head_method, keep_alive);
    unread_body = !body->drained();
    if (!ok || !keep_alive) break;
  }
  boost::system::error_code ignored;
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

asio::awaitable<Status> serve(Listener listener, Handler handler) {
  auto shared_handler = std::make_shared<Handler>(std::move(handler));
  tcp::acceptor& acceptor = listener.impl_->acceptor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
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
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), shared_handler), asio::detached);
  }
}

}  // namespace zv::http
