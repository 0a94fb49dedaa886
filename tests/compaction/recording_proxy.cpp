/*
 * Relays HTTP over loopback between clients and an engine port, with all socket work on one io
 * thread owned by the proxy. An accepted client gets a Relay and two coroutines: one parses the
 * requests, records them and either forwards or answers them, while the other copies the engine's
 * bytes back. Listening and stopping are posted to the io thread and waited for, so acceptor,
 * relay list and ids need no lock. What the test thread sets or reads directly (recorded requests,
 * closed ids, the withheld text, prepared answers) is shared under one mutex.
 */
#include "recording_proxy.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace zv::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 127 would be as a signed char.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// Takes one request off the front of a growing buffer. The result stays empty until the blank line
// and the whole body are there, so the caller keeps its bytes and tries again after the next read.
// The body's length comes from Content-Length alone; without that header the body counts as empty.
std::optional<ParsedRequest> parse_request(const std::string& bytes) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  const std::string head = bytes.substr(0, head_end);
  ParsedRequest parsed;
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto space = line.find(' ');
  parsed.request.method = line.substr(0, space);
  // For "POST /v1/x HTTP/1.1" the first space is at 4 and the second at 10, so the target is 10 -
  // 4 - 1 = 5 characters from position 5.
  parsed.request.target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  std::size_t length = 0;
  const std::string lower = lowered(head);
  // The leading line break ties the match to the start of a header line, so a longer name that
  // ends in content-length does not match.
  if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // The searched text is 17 characters long, and the value runs from there to the next line
    // break. When this is the last header no break follows, because head stops before it; the
    // count is then huge and substr clamps it to the end.
    length = std::stoul(lower.substr(at + 17, lower.find("\r\n", at + 2) - at - 17));
  }
  const std::size_t body_start = head_end + 4;
  if (bytes.size() < body_start + length) return std::nullopt;
  parsed.request.body = bytes.substr(body_start, length);
  parsed.consumed = body_start + length;
  return parsed;
}

// Shared ownership keeps this alive for the thread, the posted calls and the relay coroutines,
// which hold copies of the pointer.
struct RecordingProxy::State : std::enable_shared_from_this<RecordingProxy::State> {
  // One client connection and its engine connection. Both coroutines share it, and whichever stops
  // first closes both sockets, which fails the other's pending read and ends it too.
  struct Relay {
    std::size_t id = 0;
    tcp::socket client;
    tcp::socket upstream;
    std::string pending;
    // Once set it stays set, so later engine replies on the same connection are dropped as well.
    bool withheld = false;
    explicit Relay(asio::io_context& io) : client(io), upstream(io) {}
    void close() {
      boost::system::error_code ec;
      client.close(ec);
      upstream.close(ec);
    }
  };

  std::uint16_t upstream_port;
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending, such as before the first listen.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<tcp::acceptor> acceptor;
  // Weak pointers leave ownership with the coroutines, so a finished relay is freed although its
  // entry stays until drop_all.
  std::list<std::weak_ptr<Relay>> relays;  // touched on the io thread only
  std::size_t next_id = 0;

  mutable std::mutex mutex;
  std::vector<ProxiedRequest> seen;
  std::vector<std::size_t> closed;
  std::optional<std::string> withhold;
  struct Answer {
    std::vector<std::string> texts;  // what a request's body holds
    std::string event_stream;
    std::string json_reply;  // for a request that asks for no stream, when given
    Ending ending;
  };
  std::vector<Answer> answers;

  // The reply the relay gives in the engine's place, all that it writes of it.
  struct OwnReply {
    std::string bytes;
    Ending ending;
  };

  // The reply to a request with this body, if the relay answers it.
  std::optional<OwnReply> own_reply_to(const std::string& body) const {
    // Reads answers without locking, so the caller must hold the mutex.
    for (const auto& answer : answers) {
      const auto held = [&](const std::string& text) { return body.find(text) != std::string::npos; };
      // An empty list of texts matches every body, since all_of is true for an empty range.
      if (!std::all_of(answer.texts.begin(), answer.texts.end(), held)) continue;
      // The match is on exact text, with no space after the colon. The JSON reply goes out whole
      // whatever ending the answer has.
      if (!answer.json_reply.empty() && body.find("\"stream\":true") == std::string::npos) {
        return OwnReply{"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                            std::to_string(answer.json_reply.size()) + "\r\n\r\n" + answer.json_reply,
                        Ending::whole};
      }
      if (answer.ending == Ending::whole) {
        return OwnReply{"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: " +
                            std::to_string(answer.event_stream.size()) + "\r\n\r\n" + answer.event_stream,
                        Ending::whole};
      }
      std::ostringstream chunked;
      chunked << "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
      // The events form a single chunk with its size in hex, so 300 bytes are announced as 12c. No
      // zero-size chunk follows, which leaves the body unfinished when upstream closes the
      // connection.
      chunked << std::hex << answer.event_stream.size() << "\r\n" << answer.event_stream << "\r\n";
      return OwnReply{chunked.str(), answer.ending};
    }
    return std::nullopt;
  }

  explicit State(std::uint16_t port) : upstream_port(port) {}

  // Holds its own reference to the acceptor, so drop_all can reset the member while an accept is
  // still being cancelled. That cancellation arrives as an error and ends the loop.
  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> on) {
    for (;;) {
      auto relay = std::make_shared<Relay>(io);
      boost::system::error_code ec;
      co_await on->async_accept(relay->client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      relay->id = next_id++;
      relays.push_back(relay);
      asio::co_spawn(io, serve(shared_from_this(), relay), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<Relay> relay) {
    boost::system::error_code ec;
    co_await relay->upstream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), self->upstream_port),
                                           asio::redirect_error(asio::use_awaitable, ec));
    // Nothing is read from the client on this path, so neither the request nor the connection's
    // end is recorded.
    if (ec) {
      const std::string body = R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})";
      const std::string kLoading =
          "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\n"
          "content-length: " +
          std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
      co_await asio::async_write(relay->client, asio::buffer(kLoading), asio::redirect_error(asio::use_awaitable, ec));
      relay->close();
      co_return;
    }
    asio::co_spawn(self->io, downstream(relay), asio::detached);
    co_await upstream(self, relay);
  }

  static asio::awaitable<void> upstream(std::shared_ptr<State> self, std::shared_ptr<Relay> relay) {
    char buffer[16384];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await relay->client.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      // Any read error ends up here: the client hanging up, but also a read aborted because
      // downstream or drop_all closed the socket.
      if (ec) {
        {
          std::lock_guard lock(self->mutex);
          self->closed.push_back(relay->id);
        }
        relay->close();
        co_return;
      }
      relay->pending.append(buffer, n);
      // Whole requests are passed on, each as it completes, unless the relay answers it itself.
      while (auto parsed = parse_request(relay->pending)) {
        const std::string bytes = relay->pending.substr(0, parsed->consumed);
        relay->pending.erase(0, parsed->consumed);
        parsed->request.connection = relay->id;
        std::optional<OwnReply> own_reply;
        {
          // The lock is confined to this block so that it is never held across a co_await.
          std::lock_guard lock(self->mutex);
          if (self->withhold && parsed->request.body.find(*self->withhold) != std::string::npos) {
            // Set before the request is forwarded, so no byte of its reply can slip through. The
            // request is still recorded.
            relay->withheld = true;
          }
          own_reply = self->own_reply_to(parsed->request.body);
          // Moves the body away, so both searches of it must come first. Recording before any
          // reply is sent means a client that has its answer can already find the request in
          // requests().
          self->seen.push_back(std::move(parsed->request));
        }
        if (own_reply) {
          co_await asio::async_write(relay->client, asio::buffer(own_reply->bytes),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (own_reply->ending == Ending::cut) {
            relay->close();
            co_return;
          }
        } else {
          co_await asio::async_write(relay->upstream, asio::buffer(bytes),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
          relay->close();
          co_return;
        }
      }
    }
  }

  static asio::awaitable<void> downstream(std::shared_ptr<Relay> relay) {
    char buffer[16384];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await relay->upstream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        relay->close();
        co_return;
      }
      // Keeps reading and discarding, so the engine can finish writing and its closing is still
      // noticed.
      if (relay->withheld) continue;
      co_await asio::async_write(relay->client, asio::buffer(buffer, n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        relay->close();
        co_return;
      }
    }
  }

  // Must run on the io thread. It also works when nothing was listening, and leaves the state
  // ready for another listen.
  void drop_all() {
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
    acceptor.reset();
    for (auto& weak : relays) {
      if (auto relay = weak.lock()) relay->close();
    }
    relays.clear();
  }
};

// The thread's lambda copies state_, which works because the class declares state_ before thread_.
RecordingProxy::RecordingProxy(std::uint16_t upstream_port)
    : state_(std::make_shared<State>(upstream_port)), thread_([state = state_] { state->io.run(); }) {}

RecordingProxy::~RecordingProxy() {
  // Every socket is closed, so every relay ends and the loop runs out of work.
  stop_listening();
  // Has to follow stop_listening: if the loop had already run out of work, the posted call would
  // never run and its get() would block forever.
  state_->work.reset();
  thread_.join();
}

// Waiting on the future means the port is bound on return, and a failure to bind is thrown here in
// the caller's thread.
std::uint16_t RecordingProxy::listen(std::uint16_t port) {
  return asio::post(state_->io, asio::use_future([state = state_, port]() -> std::uint16_t {
                      state->acceptor = std::make_shared<tcp::acceptor>(
                          state->io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
                      asio::co_spawn(state->io, state->accept_loop(state->acceptor), asio::detached);
                      return state->acceptor->local_endpoint().port();
                    }))
      .get();
}

void RecordingProxy::stop_listening() {
  asio::post(state_->io, asio::use_future([state = state_] { state->drop_all(); })).get();
}

// Holds one text at a time; a later call replaces the earlier one.
void RecordingProxy::withhold_replies_to(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->withhold = std::move(text);
}

void RecordingProxy::answer_with(std::vector<std::string> texts, std::string event_stream, std::string json_reply,
                                 Ending ending) {
  std::lock_guard lock(state_->mutex);
  state_->answers.push_back(State::Answer{std::move(texts), std::move(event_stream), std::move(json_reply), ending});
}

std::vector<ProxiedRequest> RecordingProxy::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::vector<std::size_t> RecordingProxy::closed_by_client() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace zv::testing
