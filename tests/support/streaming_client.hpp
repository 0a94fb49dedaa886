#pragma once
// A loopback HTTP client on a plain socket that reads a response as it arrives and can hang up part-way, for
// tests of streamed replies.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zv::testing {

class StreamingClient {
 public:
  // `receive_buffer` (bytes), when given, is the socket's receive buffer: a client that reads slowly with a small one
  // holds the server's writes back soon.
  explicit StreamingClient(unsigned short port, int receive_buffer = 0);
  ~StreamingClient() { hang_up(); }
  StreamingClient(const StreamingClient&) = delete;
  StreamingClient& operator=(const StreamingClient&) = delete;

  // Sends a JSON POST with the gateway key on a connection the server closes after its reply.
  void post(const std::string& path, const std::string& key, const std::string& body);
  // The same with any method (a DELETE of a route that takes no body, say).
  void request(const std::string& method, const std::string& path, const std::string& key,
               const std::string& body = "");
  // Sends bytes as they stand (a request head alone, say).
  void send(std::string_view bytes);
  // Reads until `marker` has arrived `times` times (true), or the connection ended or `limit` of real time passed
  // (false).
  bool read_until(const std::string& marker, std::size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads at most `at_most` bytes of what has arrived, waiting up to `limit` for some: false once the connection
  // ended or nothing came.
  bool read_at_most(std::size_t at_most, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until the server closes the connection (true) or `limit` of real time passed (false).
  bool read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // An abortive close: the server's next write meets a reset connection.
  void hang_up();
  // An orderly close, as a client that quits: the server sees the end of the connection's input.
  void close();

  std::string received;

 private:
  enum class Read { data, closed, timed_out };
  Read read_some(std::chrono::steady_clock::time_point give_up, std::size_t at_most = 16384);
  int fd_ = -1;
};

}  // namespace zv::testing
