/*
 * Sends one HTTP POST to the model server and turns the response body into a sequence of
 * EngineRead items. Opening stops after the header; the socket, the buffer and the parser then
 * move together into the body object, because the buffer may already hold body bytes that came
 * with the header. The reader calls read() until it gets End or Error, and network failures arrive
 * as values, not exceptions.
 */
#include "stream/engine_connection.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <tuple>

namespace zv::stream {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Maps a network error to the class the stream reader works with. The aborted case, which Asio
// reports for a cancelled operation, is tested before the fallback so that it is not counted as a
// body failure.
ReadErrorClass classify(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::not_connected) return ReadErrorClass::Connect;
  if (ec == asio::error::timed_out || ec == beast::error::timeout) return ReadErrorClass::Timeout;
  if (ec == asio::error::operation_aborted) return ReadErrorClass::Other;
  // Everything else happened while reading or decoding the body: a reset, an early end, bad framing.
  return ReadErrorClass::Body;
}

class HttpEngineBody final : public EngineBody {
 public:
  HttpEngineBody(beast::tcp_stream stream, beast::flat_buffer buffer,
                 std::unique_ptr<http::response_parser<http::buffer_body>> parser)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), parser_(std::move(parser)) {}

  // Reads must not overlap, since each one fills the same block and drives the same parser.
  asio::awaitable<EngineRead> read() override {
    // An error held back by the previous call goes out first, and the exchange empties the slot so
    // it is reported once.
    if (deferred_) co_return std::exchange(deferred_, std::nullopt).value();
    for (;;) {
      // Tested on every pass, because a read can complete the message without yielding bytes, as
      // the last chunk of a chunked body does.
      if (parser_->is_done()) co_return EngineRead{EngineRead::Kind::End, {}, {}, {}};
      auto& body = parser_->get().body();
      body.data = block_.data();
      body.size = block_.size();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
      (void)n;
      // Beast reports need_buffer when the block is full, which is normal here: the bytes go out
      // and the next call offers the block afresh.
      if (ec == http::error::need_buffer) ec = {};
      // The parser lowers size to the space left, so 384 left of 16384 means 16000 bytes were
      // produced.
      std::size_t produced = block_.size() - parser_->get().body().size;
      std::optional<EngineRead> error;
      if (ec) error = EngineRead{EngineRead::Kind::Error, {}, classify(ec), ec.message()};
      if (produced > 0) {
        // Bytes that came along with an error are delivered first; the error waits for the next
        // call.
        deferred_ = std::move(error);
        co_return EngineRead{EngineRead::Kind::Bytes, std::string(block_.data(), produced), {}, {}};
      }
      if (error) co_return std::move(*error);
    }
  }

  // Errors are ignored because the peer may already have gone.
  void close() override {
    boost::system::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::array<char, 16384> block_{};
  std::optional<EngineRead> deferred_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<EngineBody>>> open_engine_stream(std::string host, std::uint16_t port,
                                                                        std::string target, std::string body) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) co_return fail(fmt::format("The engine address {} is not an IP address.", host));
  std::tie(ec) =
      co_await stream.async_connect(asio::ip::tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(fmt::format("Could not connect to the local model server: {}.", ec.message()));

  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, fmt::format("{}:{}", host, port));
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "text/event-stream");
  request.body() = std::move(body);
  // Must follow the body assignment, as it derives the content length from the body.
  request.prepare_payload();
  std::tie(ec, std::ignore) = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(fmt::format("Could not send the request to the local model server: {}.", ec.message()));

  beast::flat_buffer buffer;
  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  // Lifts Beast's default body limit, which a long stream could exceed.
  parser->body_limit(boost::none);
  std::tie(ec, std::ignore) =
      co_await http::async_read_header(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(fmt::format("The local model server sent no response header: {}.", ec.message()));
  auto status = parser->get().result_int();
  if (status != 200) co_return fail(fmt::format("The local model server answered with HTTP status {}.", status));
  co_return std::shared_ptr<EngineBody>(
      std::make_shared<HttpEngineBody>(std::move(stream), std::move(buffer), std::move(parser)));
}

}  // namespace zv::stream
