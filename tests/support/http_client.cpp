#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

namespace zv::testing {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

Reply reply_of(const http::response<http::string_body>& response) {
  Reply reply;
  reply.status = response.result_int();
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Emplace keeps the first value of a repeated header: of two set-cookie lines only the first
    // reaches the Reply.
    reply.headers.emplace(name, std::string(field.value()));
  }
  reply.body = response.body();
  return reply;
}

}  // namespace

Reply send_request(unsigned short port, const std::string& method, const std::string& target, const Headers& headers,
                   const std::string& body) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  bool host_given = false;
  for (const auto& [name, value] : headers) {
    if (name == "host") {
      host_given = true;
      if (value == "<none>") continue;
    }
    req.insert(name, value);
  }
  if (!host_given) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  // Sets Content-Length from the body; an empty POST gets a length of 0. An empty request of
  // another method skips this, so a length header the caller gave stays as it is.
  if (!body.empty() || method == "POST") req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // A reply to HEAD may announce a Content-Length with no body behind it; without the skip the
  // read would wait for those bytes.
  parser.skip(method == "HEAD");
  http::read(socket, buffer, parser);
  return reply_of(parser.get());
}

struct KeptConnection::Impl {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  // Kept between posts, since a read may take in bytes beyond the current reply, and the next read
  // must start from them.
  beast::flat_buffer buffer;
};

KeptConnection::KeptConnection(unsigned short port) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
KeptConnection::~KeptConnection() = default;

Reply KeptConnection::post(const std::string& path, const std::string& key, const std::string& body, bool close) {
  http::request<http::string_body> req{http::verb::post, path, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set("x-api-key", key);
  req.set(http::field::content_type, "application/json");
  if (close) req.keep_alive(false);
  req.body() = body;
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(impl_->socket, req, ec);
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  if (!ec) http::read(impl_->socket, impl_->buffer, parser, ec);
  if (ec)
    return Reply{.status = 0, .headers = {}, .body = "the connection failed before the whole reply: " + ec.message()};
  return reply_of(parser.get());
}

bool KeptConnection::closed_by_server() {
  boost::system::error_code ec;
  char byte = 0;
  impl_->socket.read_some(boost::asio::buffer(&byte, 1), ec);
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

}  // namespace zv::testing
