#include "engine/loopback_http.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <tuple>

#include "async/on_strand.hpp"

namespace zv::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Runs on a strand of its own (see exchange below): the stream's time limit closes the socket from a handler of
// its own, which must never run beside the exchange's own steps or its destructor.
asio::awaitable<LoopbackOutcome> exchange_on_strand(std::uint16_t port, http::verb verb, std::string target,
                                                    std::optional<std::string> body, std::chrono::milliseconds timeout,
                                                    std::string bearer_key) {
  auto failed = [](const boost::system::error_code& ec) {
    return LoopbackOutcome{std::nullopt, ec == beast::error::timeout, ec.message()};
  };
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(timeout);
  auto [ec] = co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return failed(ec);
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  if (!bearer_key.empty()) request.set(http::field::authorization, "Bearer " + bearer_key);
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(*body);
    request.prepare_payload();
  }
  std::tie(ec, std::ignore) = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return failed(ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return failed(ec);
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return LoopbackOutcome{LoopbackReply{parser.get().result_int(), std::move(parser.get().body())}, false, {}};
}

// The callers run on executors that several threads run (the components' executor: health probes, readiness,
// the MLX calls): on it, the time limit's handler and the exchange resumed after it could close the same socket
// on two threads at once, and the second close could reach a descriptor that another thread had just been given.
asio::awaitable<LoopbackOutcome> exchange(std::uint16_t port, http::verb verb, std::string target,
                                          std::optional<std::string> body, std::chrono::milliseconds timeout,
                                          std::string bearer_key) {
  co_return co_await async::on_strand(
      exchange_on_strand(port, verb, std::move(target), std::move(body), timeout, std::move(bearer_key)));
}

}  // namespace

asio::awaitable<Result<LoopbackReply>> loopback_get(std::uint16_t port, std::string target,
                                                    std::chrono::milliseconds timeout, std::string bearer_key) {
  auto outcome =
      co_await exchange(port, http::verb::get, std::move(target), std::nullopt, timeout, std::move(bearer_key));
  if (!outcome.reply) co_return fail(std::move(outcome.error));
  co_return std::move(*outcome.reply);
}

asio::awaitable<LoopbackOutcome> loopback_post_json(std::uint16_t port, std::string target, std::string body,
                                                    std::chrono::milliseconds timeout, std::string bearer_key) {
  co_return co_await exchange(port, http::verb::post, std::move(target), std::move(body), timeout,
                              std::move(bearer_key));
}

asio::awaitable<bool> probe_health(std::uint16_t port, std::chrono::milliseconds timeout, std::string path,
                                   std::string bearer_key) {
  auto reply = co_await loopback_get(port, std::move(path), timeout, std::move(bearer_key));
  co_return reply.ok() && reply->status >= 200 && reply->status < 300;
}

}  // namespace zv::engine
