#pragma once
// Notices a client that goes away while its request is being handled. From the moment no bytes of the request
// are left to read, a connection whose socket turns readable has either been closed or reset by the client, or
// carries its next (pipelined) request; a peek tells which. When the client has gone, the handler is cancelled
// through asio's per-operation cancellation, so a request waiting for a model's permit leaves the queue at once
// instead of holding its place until the wait ends. While a streamed response is written, the same watch tells
// the stream through a notice, so a client that leaves while the engine is quiet is noticed at once, not at the
// next write. Used by the server only.
//
// The handler runs on the connection's own coroutine, which is spawned bound to the slot of a per-connection
// signal; the watch is a plain completion handler on the peek that emits terminal cancellation on that signal.
// The peek starts only once the handler has yielded: a handler that answers without waiting costs neither a
// system call nor a handler of its own for the watch.
//
// A connection has one watch, used by its requests in turn. Everything runs on the connection's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "http/http_server.hpp"

namespace zv::http {

// Tells a streamed response that its client has gone: set by the watch, read through the response's sink.
class ClientGoneNotice {
 public:
  void notify();
  void set_callback(std::function<void()> on_gone);

 private:
  std::mutex mutex_;
  bool gone_ = false;
  std::function<void()> on_gone_;
};

class ClientWatch {
 public:
  // `client_gone` is the signal whose slot the connection's coroutine was spawned with; it must outlive every
  // run(). `input_idle` tells whether the connection's read buffer holds no unread request bytes.
  ClientWatch(boost::asio::ip::tcp::socket& socket, boost::asio::cancellation_signal& client_gone,
              std::function<bool()> input_idle);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // The request's body source, arming the watch once the body has been read in full.
  std::shared_ptr<BodySource> watch_after(std::shared_ptr<BodySource> body);
  // Arms the watch for the current request (one without a body, or read in full), unless unread bytes wait in
  // the buffer.
  void arm();

  // Runs the handler's work on the calling coroutine, with terminal cancellation enabled while it runs. When
  // the client goes away first, the work is cancelled and none is returned once it has finished (whether it
  // returned or threw); otherwise a failure of the work is thrown as it is. Ends the current request's watch.
  boost::asio::awaitable<std::optional<Response>> run(boost::asio::awaitable<Response> work);

  // Watches the connection while a streamed response is written; `notice` hears when the client has gone.
  // Unread request bytes (a body the handler left, a pipelined request) leave nothing to watch.
  void watch_stream(std::shared_ptr<ClientGoneNotice> notice);
  void end_stream_watch();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zv::http
