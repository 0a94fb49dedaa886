/*
 * Finds a free loopback port by trying it out: first as a listener, then as a client.
 */
#include "engine/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zv::engine {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool bind_fails(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With no socket to test with, the port counts as taken, so allocate_port passes over it.
  if (fd < 0) return true;
  // Connections an earlier listener on this port closed linger in TIME_WAIT; they don't stop an engine from
  // binding (it sets SO_REUSEADDR too), so they mustn't make the port look taken.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  auto address = loopback(port);
  // The bind alone isn't enough: the port counts as free only if listening on it works too.
  const bool failed = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0;
  ::close(fd);
  return failed;
}

bool connects_within_25ms(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  auto address = loopback(port);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A refused connection also wakes the poll, so SO_ERROR decides whether it was made. A timeout
    // returns 0 and leaves `connected` false.
    if (::poll(&p, 1, 25) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

// The connection is tried only after the bind succeeded and its socket was closed, so it can't
// reach the probe's own listener.
bool port_already_in_use(std::uint16_t port) { return bind_fails(port) || connects_within_25ms(port); }

std::optional<std::uint16_t> allocate_port(std::uint16_t first, const std::set<std::uint16_t>& taken) {
  // For a block starting at 8746 this tries 8746 to 8777. Nothing holds the port found, so `taken`
  // must name those already promised.
  for (std::uint32_t port = first; port < std::uint32_t{first} + kPortBlockSize; ++port) {
    const auto candidate = static_cast<std::uint16_t>(port);
    if (taken.contains(candidate)) continue;
    if (!port_already_in_use(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace zv::engine
