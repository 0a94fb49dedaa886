#include "engine/engine_client.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace zv::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kIdlePerPort = 32;
// A kept connection may turn out closed by the engine once the request is on it, and the request is then sent
// again: it keeps its body until the reply starts. A larger body goes on a new connection, freed once sent.
constexpr std::size_t kKeptConnectionBodyLimit = 1 << 20;

stream::ReadErrorClass classify(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::not_connected) return stream::ReadErrorClass::Connect;
  if (ec == asio::error::timed_out || ec == beast::error::timeout) return stream::ReadErrorClass::Timeout;
  if (ec == asio::error::operation_aborted) return stream::ReadErrorClass::Other;
  return stream::ReadErrorClass::Body;
}

}  // namespace

// Idle connections are kept as bare descriptors, outside any I/O context: a connection is bound to an executor
// only while a call uses it, so the pool may outlive the gateway's I/O threads.
struct EngineClient::Pool {
  mutable std::mutex mutex;
  std::map<std::uint16_t, std::vector<int>> idle;

  ~Pool() {
    for (auto& [port, fds] : idle) {
      for (int fd : fds) ::close(fd);
    }
  }

  // A kept connection the engine has not closed meanwhile; closed ones are dropped on the way.
  std::optional<int> take(std::uint16_t port) {
    std::lock_guard lock(mutex);
    auto it = idle.find(port);
    while (it != idle.end() && !it->second.empty()) {
      const int fd = it->second.back();
      it->second.pop_back();
      if (still_open(fd)) return fd;
      ::close(fd);
    }
    return std::nullopt;
  }
  void give_back(std::uint16_t port, beast::tcp_stream& stream) {
    boost::system::error_code ec;
    const int fd = stream.socket().release(ec);
    if (ec) return;
    std::lock_guard lock(mutex);
    auto& list = idle[port];
    if (list.size() < kIdlePerPort) {
      list.push_back(fd);
    } else {
      ::close(fd);
    }
  }

  // Idle means nothing to read: an end of stream or stray bytes both disqualify the connection, so a request is
  // never sent on a connection the engine already gave up.
  static bool still_open(int fd) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

namespace {

// A response body read through the parser into fixed blocks; a kept-alive connection goes back to its pool
// when the body ended cleanly and nothing else is left in the buffer.
class HttpBody final : public stream::EngineBody {
 public:
  HttpBody(beast::tcp_stream stream, beast::flat_buffer buffer,
           std::unique_ptr<http::response_parser<http::buffer_body>> parser, std::weak_ptr<EngineClient::Pool> pool,
           std::uint16_t port)
      : stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        parser_(std::move(parser)),
        pool_(std::move(pool)),
        port_(port) {}

  asio::awaitable<stream::EngineRead> read() override {
    using stream::EngineRead;
    if (deferred_) co_return std::exchange(deferred_, std::nullopt).value();
    for (;;) {
      if (parser_->is_done()) {
        give_back();
        co_return EngineRead{EngineRead::Kind::End, {}, {}, {}};
      }
      if (closed_) co_return EngineRead{EngineRead::Kind::Error, {}, stream::ReadErrorClass::Other, "closed"};
      auto& body = parser_->get().body();
      body.data = block_.data();
      body.size = block_.size();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec == http::error::need_buffer) ec = {};
      std::size_t produced = block_.size() - parser_->get().body().size;
      if (!ec) produced = take_buffered(produced, ec);
      std::optional<EngineRead> error;
      if (ec) error = EngineRead{EngineRead::Kind::Error, {}, classify(ec), ec.message()};
      if (produced > 0) {
        deferred_ = std::move(error);
        co_return EngineRead{EngineRead::Kind::Bytes, std::string(block_.data(), produced), {}, {}};
      }
      if (error) co_return std::move(*error);
    }
  }

  void close() override {
    closed_ = true;
    boost::system::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  // Parses what the last read left in the buffer into the rest of the block, without another read: an engine
  // that streams fast sends many chunks per read, and they are handed on together. Returns the block's fill.
  // A malformed body found on the way is left in `failure`.
  std::size_t take_buffered(std::size_t produced, beast::error_code& failure) {
    while (buffer_.size() != 0 && produced < block_.size() && !parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = block_.data() + produced;
      body.size = block_.size() - produced;
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      produced = block_.size() - parser_->get().body().size;
      if (ec == http::error::need_buffer) continue;
      if (ec && ec != http::error::need_more) failure = ec;
      if (ec || used == 0) break;
    }
    return produced;
  }

  void give_back() {
    if (returned_ || closed_) return;
    returned_ = true;
    auto pool = pool_.lock();
    if (!pool || !parser_->keep_alive() || buffer_.size() != 0 || !stream_.socket().is_open()) return;
    pool->give_back(port_, stream_);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::weak_ptr<EngineClient::Pool> pool_;  // empty: the connection is not kept
  std::uint16_t port_;
  std::array<char, 65536> block_;  // left unset: every read fills what it hands on
  std::optional<stream::EngineRead> deferred_;
  bool returned_ = false;
  bool closed_ = false;
};

constexpr std::size_t kReplyReadBytes = 16384;

struct Exchange {
  boost::system::error_code ec;
  bool sent = false;  // the request was written whole
  beast::flat_buffer buffer;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
};

asio::awaitable<Exchange> exchange(beast::tcp_stream& stream, http::request<http::string_body>& request,
                                   bool keep_body) {
  Exchange out;
  http::serializer<true, http::string_body> serializer(request);
  std::tie(out.ec, std::ignore) = co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
  if (out.ec) co_return out;
  out.sent = true;
  // The body is not needed once it is sent: a large one is not held while the engine works on it.
  if (!keep_body) std::string().swap(request.body());
  out.parser = std::make_unique<http::response_parser<http::buffer_body>>();
  out.parser->body_limit(boost::none);
  // Room for a whole small reply: the reads take what has arrived in one call rather than 512 bytes at a time.
  out.buffer.reserve(kReplyReadBytes);
  std::tie(out.ec, std::ignore) =
      co_await http::async_read_header(stream, out.buffer, *out.parser, asio::as_tuple(asio::use_awaitable));
  co_return out;
}

// The head of a finished exchange with its body to read, or the transport's words. `pool` is empty for a
// connection that is not kept.
Result<EngineHead> engine_head(Exchange result, beast::tcp_stream stream, std::weak_ptr<EngineClient::Pool> pool,
                               std::uint16_t port) {
  if (result.ec) return fail(result.ec.message());
  const unsigned status = result.parser->get().result_int();
  return EngineHead{status, std::make_shared<HttpBody>(std::move(stream), std::move(result.buffer),
                                                       std::move(result.parser), std::move(pool), port)};
}

bool closed_by_peer(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

}  // namespace

EngineClient::EngineClient() : pool_(std::make_shared<Pool>()) {}
EngineClient::~EngineClient() = default;

std::size_t EngineClient::idle_connections(std::uint16_t port) const {
  std::lock_guard lock(pool_->mutex);
  auto it = pool_->idle.find(port);
  return it == pool_->idle.end() ? 0 : it->second.size();
}

asio::awaitable<Result<EngineHead>> EngineClient::post(EngineCall call) {
  // The call owns the pool it borrows from: a caller that stops waiting may let the client go while the call ends.
  const std::shared_ptr<Pool> pool = pool_;
  http::request<http::string_body> request{http::verb::post, call.target, 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", call.port));
  request.set(http::field::content_type, "application/json");
  if (call.streamed) request.set(http::field::accept, "text/event-stream");
  if (!call.bearer_key.empty()) request.set(http::field::authorization, "Bearer " + call.bearer_key);
  request.keep_alive(!call.streamed);
  request.body() = std::move(call.body);
  request.prepare_payload();

  const auto endpoint = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), call.port);
  auto executor = co_await asio::this_coro::executor;
  std::optional<beast::tcp_stream> reused;
  const bool may_reuse = !call.streamed && request.body().size() <= kKeptConnectionBodyLimit;
  if (auto fd = may_reuse ? pool->take(call.port) : std::nullopt) {
    boost::system::error_code ec;
    reused.emplace(executor);
    reused->socket().assign(asio::ip::tcp::v4(), *fd, ec);
    if (ec) {
      ::close(*fd);
      reused.reset();
    }
  }
  if (reused) {
    auto result = co_await exchange(*reused, request, true);
    // The engine may close a kept connection just as a request goes out on it (its keep-alive time ran out): a
    // connection that ended without a byte of reply is given up and the call is sent once more on a new one.
    const bool send_again = result.ec && result.buffer.size() == 0 && closed_by_peer(result.ec);
    if (!send_again) co_return engine_head(std::move(result), std::move(*reused), pool, call.port);
    reused.reset();
  }
  beast::tcp_stream stream(executor);
  auto [ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  auto result = co_await exchange(stream, request, false);
  std::weak_ptr<Pool> keep_in;
  if (!call.streamed) keep_in = pool;
  co_return engine_head(std::move(result), std::move(stream), std::move(keep_in), call.port);
}

asio::awaitable<Result<std::string>> read_whole_body(stream::EngineBody& body) {
  BodyRead read = co_await read_body_within(body, std::string::npos);
  if (read.error) co_return fail(std::move(*read.error));
  co_return std::move(read.bytes);
}

asio::awaitable<BodyRead> read_body_within(stream::EngineBody& body, std::size_t max_bytes) {
  BodyRead out;
  for (;;) {
    auto read = co_await body.read();
    switch (read.kind) {
      case stream::EngineRead::Kind::Bytes:
        out.bytes += read.bytes;
        if (out.bytes.size() > max_bytes) {
          body.close();
          out.bytes.resize(max_bytes);
          co_return out;
        }
        break;
      case stream::EngineRead::Kind::End: co_return out;
      case stream::EngineRead::Kind::Error: out.error = std::move(read.error_text); co_return out;
    }
  }
}

}  // namespace zv::engine
