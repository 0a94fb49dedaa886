#pragma once
// Notices a client that goes away while its request is being handled. From the moment no bytes of the request
// are left to read, a connection whose socket turns readable has either been closed or reset by the client, or
// carries its next (pipelined) request; a peek tells which. When the client has gone, the handler is cancelled
// through asio's per-operation cancellation, so a request waiting for a model's permit leaves the queue at once
// instead of holding its place until the wait ends. Used by the server only; it watches nothing once the
// response has begun.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "http/http_server.hpp"

namespace zv::http {

class ClientWatch {
 public:
  // `input_idle` tells whether the connection's read buffer holds no unread request bytes.
  ClientWatch(boost::asio::ip::tcp::socket& socket, std::function<bool()> input_idle);

  // The request's body source, arming the watch once the body has been read in full.
  std::shared_ptr<BodySource> watch_after(std::shared_ptr<BodySource> body);
  // Starts watching now (a request without a body, or one read in full), unless unread bytes wait in the buffer.
  void arm();

  // Runs the handler's work. When the client goes away first, the work is cancelled (terminal) and none is
  // returned once it has finished; a failure of the work is thrown as it is.
  boost::asio::awaitable<std::optional<Response>> run(boost::asio::awaitable<Response> work);

 private:
  // True once the client has gone; false when cancelled first.
  boost::asio::awaitable<bool> until_client_gone();

  boost::asio::ip::tcp::socket& socket_;
  std::function<bool()> input_idle_;
  bool armed_ = false;
  boost::asio::steady_timer arming_;  // never expires; cancelled by arm()
};

}  // namespace zv::http
