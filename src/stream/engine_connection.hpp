#pragma once
// The engine's side of a stream: its streamed response body as the stream frame reads it, and the loopback
// HTTP call that opens one.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "stream/stream_reader.hpp"
#include "util/result.hpp"

namespace zv::stream {

// One item of the engine's streamed body.
struct EngineRead {
  enum class Kind { Bytes, End, Error };
  Kind kind = Kind::End;
  std::string bytes;
  ReadErrorClass error_class = ReadErrorClass::Other;
  std::string error_text;  // the HTTP client's own words
};

// The engine's response body, headers already read.
class EngineBody {
 public:
  virtual ~EngineBody() = default;
  virtual boost::asio::awaitable<EngineRead> read() = 0;
  // Closes the connection to the engine; a read in progress completes with an error.
  virtual void close() = 0;
};

// POSTs a JSON body to an engine on loopback and returns its streamed body once a 200 header arrived.
boost::asio::awaitable<Result<std::shared_ptr<EngineBody>>> open_engine_stream(std::string host, std::uint16_t port,
                                                                               std::string target, std::string body);

}  // namespace zv::stream
