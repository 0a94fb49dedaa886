#pragma once
// A loopback HTTP client on a plain socket that reads a response as it arrives and can hang up part-way, for
// tests of streamed replies.

#include <chrono>
#include <cstddef>
#include <string>

namespace zv::testing {

class StreamingClient {
 public:
  explicit StreamingClient(unsigned short port);
  ~StreamingClient() { hang_up(); }
  StreamingClient(const StreamingClient&) = delete;
  StreamingClient& operator=(const StreamingClient&) = delete;

  // Sends a JSON POST with the gateway key on a connection the server closes after its reply.
  void post(const std::string& path, const std::string& key, const std::string& body);
  // The same with any method (a DELETE of a route that takes no body, say).
  void request(const std::string& method, const std::string& path, const std::string& key,
               const std::string& body = "");
  // Reads until `marker` has arrived `times` times (true), or the connection ended or `limit` of real time passed
  // (false).
  bool read_until(const std::string& marker, std::size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until the server closes the connection (true) or `limit` of real time passed (false).
  bool read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // An abortive close: the server's next write meets a reset connection.
  void hang_up();
  // An orderly close, as a client that quits: the server sees the end of the connection's input.
  void close();

  std::string received;

 private:
  enum class Read { data, closed, timed_out };
  Read read_some(std::chrono::steady_clock::time_point give_up);
  int fd_ = -1;
};

}  // namespace zv::testing
