#pragma once
// The engine's side of a stream: its streamed response body as the stream frame reads it.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "stream/stream_reader.hpp"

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

}  // namespace zv::stream
