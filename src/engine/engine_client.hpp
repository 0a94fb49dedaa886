#pragma once
// HTTP calls to engines on the loopback interface. A non-streamed call borrows a kept-alive connection of the
// engine's port and gives it back once its reply was read to the end; a streamed call gets a connection of its
// own, because an engine that closes the connection after every streamed reply (llama-server does, while still
// announcing keep-alive) would leave a dead one behind. Every call carries the engine's per-launch key. The
// reply body is handed on unread, to be streamed or read whole by the caller.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "stream/engine_body.hpp"
#include "util/result.hpp"

namespace zv::engine {

struct EngineCall {
  std::uint16_t port = 0;
  std::string target;  // "/v1/chat/completions"
  std::string body;    // JSON, sent as it stands
  std::string bearer_key;
  bool streamed = false;
};

// The engine's answer once its response head arrived; the body not read yet.
struct EngineHead {
  unsigned status = 0;
  std::shared_ptr<stream::EngineBody> body;
};

class EngineClient {
 public:
  EngineClient();
  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // POSTs the body; the error is the transport's own words (no connection, nothing sent, no response head).
  boost::asio::awaitable<Result<EngineHead>> post(EngineCall call);

  // Idle kept-alive connections held for `port`.
  std::size_t idle_connections(std::uint16_t port) const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

// Reads a body to its end; the error is the transport's words.
boost::asio::awaitable<Result<std::string>> read_whole_body(stream::EngineBody& body);

// What came of reading a body that may not end well: the bytes that arrived and, unless the body ended, why not.
struct BodyRead {
  std::string bytes;
  std::optional<std::string> error;  // the transport's words (a cancelled read says so too)
};
// Reads a body up to `max_bytes`: past them the rest is left unread, the connection closed, and the first
// `max_bytes` returned as a whole body. A read that fails or is cancelled keeps what came before it. It sets no
// time limit of its own: a caller bounds the read by cancelling it.
boost::asio::awaitable<BodyRead> read_body_within(stream::EngineBody& body, std::size_t max_bytes);

}  // namespace zv::engine
