#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

namespace zv::testing {

Reply send_request(unsigned short port, const std::string& method, const std::string& target, const Headers& headers,
                   const std::string& body) {
  namespace beast = boost::beast;
  namespace http = beast::http;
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
  if (!body.empty() || method == "POST") req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(method == "HEAD");
  http::read(socket, buffer, parser);
  Reply reply;
  reply.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace(name, std::string(field.value()));
  }
  reply.body = parser.get().body();
  return reply;
}

}  // namespace zv::testing
