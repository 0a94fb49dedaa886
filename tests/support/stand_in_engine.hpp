#pragma once
// A small engine of our own on loopback: it answers GET /health and /props, records every request it gets,
// and answers POST /v1/chat/completions by replaying a script of server-sent events with the faults real
// engines show: pauses, writes that split a UTF-8 character, a connection cut inside a chunked body, a reset,
// a stall, lines that are not JSON, and progress lines on its stderr.
//
// Script text (a fixture file or a string) is sent as it stands, except lines that start with "@@":
//   @@status 500        answer with this HTTP status (first lines only)
//   @@content-type application/json   the reply's content type (first lines only; text/event-stream by default)
//   @@close-delimited   no chunked framing: the body ends when the connection closes (first lines only)
//   @@no-head           never write the reply's head (the client waits for it; first lines only)
//   @@flush             end the current write (each write is one TCP write, one chunk when chunked)
//   @@pause 200         flush, then wait this many milliseconds
//   @@gate              flush, then wait until the test calls open_gate() (wait_for_gate() sees it arrive)
//   @@hex e282          flush, then write these bytes as one write of their own
//   @@stderr text       record "text" as a line the engine wrote to its stderr
//   @@cut               flush, then close the connection without ending the body
//   @@reset             flush, then reset the connection
//   @@stall             flush, then send nothing more until the client closes the connection
// Without @@cut/@@reset/@@stall the body is ended properly and the connection closed.

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream/engine_body.hpp"
#include "util/result.hpp"

namespace zv::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string body;
};

class StandInEngine {
 public:
  StandInEngine();  // listens on 127.0.0.1, an ephemeral port
  ~StandInEngine();
  StandInEngine(const StandInEngine&) = delete;
  StandInEngine& operator=(const StandInEngine&) = delete;

  std::uint16_t port() const;

  // Scripts are used one per streamed request, in order; the last one repeats.
  void push_script(std::string script);
  void push_script_file(const std::string& path);

  // Lets every connection waiting at a @@gate go on (once per call and connection).
  void open_gate();
  // Blocks until connections have arrived at a @@gate `count` times in all (everything scripted before that
  // gate is then written); true when they did.
  bool wait_for_gate(int count, int timeout_ms) const;
  // The body bytes written so far by every connection, without the chunked framing.
  std::size_t body_bytes_written() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<std::string> stderr_lines() const;
  // Blocks until a connection has finished its script (or was closed by the client); true when one did.
  bool wait_for_connection_end(int count, int timeout_ms) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string read_fixture(const std::string& relative_path);

// The streamed answer of an engine on loopback to a POST of `body` to "/v1/chat/completions", opened as the
// gateway opens one; a head other than 200 is an error.
boost::asio::awaitable<Result<std::shared_ptr<stream::EngineBody>>> open_engine_stream(std::uint16_t port,
                                                                                       std::string body);

}  // namespace zv::testing
