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

namespace zv::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<Result<LoopbackReply>> loopback_get(std::uint16_t port, std::string target,
                                                    std::chrono::milliseconds timeout, std::string bearer_key) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(timeout);
  auto [ec] = co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  if (!bearer_key.empty()) request.set(http::field::authorization, "Bearer " + bearer_key);
  std::tie(ec, std::ignore) = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return LoopbackReply{parser.get().result_int(), std::move(parser.get().body())};
}

asio::awaitable<bool> probe_health(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto reply = co_await loopback_get(port, "/health", timeout);
  co_return reply.ok() && reply->status >= 200 && reply->status < 300;
}

}  // namespace zv::engine
