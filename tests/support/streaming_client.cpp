/*
 * Drives a blocking socket with poll() so that a read can end at a deadline. The reading methods
 * go through read_some(), which appends what arrives to received, head and any chunked framing
 * included. Nothing is removed from received, so a test can inspect the whole reply after any
 * read.
 */
#include "support/streaming_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace zv::testing {

StreamingClient::StreamingClient(unsigned short port, int receive_buffer)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // Set before connect(), since TCP settles the window scaling from the buffer size during the
  // handshake.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to the test port");
  }
}

void StreamingClient::post(const std::string& path, const std::string& key, const std::string& body) {
  request("POST", path, key, body);
}

void StreamingClient::request(const std::string& method, const std::string& path, const std::string& key,
                              const std::string& body) {
  const std::string text =
      method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nx-api-key: " + key +
      "\r\ncontent-type: application/json\r\nconnection: close\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  send(text);
}

void StreamingClient::send(std::string_view bytes) {
  std::string_view left = bytes;
  while (!left.empty()) {
    const ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("cannot send the request");
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool StreamingClient::read_until(const std::string& marker, std::size_t times, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  const auto count = [&] {
    std::size_t found = 0;
    // Counts over everything received so far, not just this call's bytes: after a wait for one
    // marker, waiting for the next takes times = 2. Scanning it all again also finds a marker
    // split between two reads.
    for (auto at = received.find(marker); at != std::string::npos; at = received.find(marker, at + marker.size())) {
      ++found;
    }
    return found;
  };
  while (count() < times) {
    if (read_some(give_up) != Read::data) return false;
  }
  return true;
}

bool StreamingClient::read_to_end(std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    switch (read_some(give_up)) {
      case Read::data: continue;
      case Read::closed: return true;
      case Read::timed_out: return false;
    }
  }
}

void StreamingClient::hang_up() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() drop unsent data and send a reset instead of the
  // usual orderly end.
  linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd_);
  // Marks the socket as gone, so a second hang_up() or the destructor does not close a descriptor
  // number that may have been reused.
  fd_ = -1;
}

void StreamingClient::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

bool StreamingClient::read_at_most(std::size_t at_most, std::chrono::milliseconds limit) {
  return read_some(std::chrono::steady_clock::now() + limit, at_most) == Read::data;
}

// Takes a point in time rather than a duration, so callers that loop share one limit over all
// their reads. Less than a whole millisecond left counts as timed out.
StreamingClient::Read StreamingClient::read_some(std::chrono::steady_clock::time_point give_up, std::size_t at_most) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
  if (fd_ < 0) return Read::closed;
  if (left.count() <= 0) return Read::timed_out;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready == 0) return Read::timed_out;
  if (ready < 0) return Read::closed;
  char buffer[16384];
  // at_most leaves the rest in the socket's receive buffer, which is how a slow reader is played;
  // one call takes 16384 bytes at the most.
  const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, at_most), 0);
  // A reset counts as closed just like an orderly end, so read_to_end() returns true for both.
  if (n <= 0) return Read::closed;
  received.append(buffer, static_cast<std::size_t>(n));
  return Read::data;
}

}  // namespace zv::testing
