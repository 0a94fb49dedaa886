#pragma once
// A block of 32 consecutive free loopback ports for one test process, so tests running side by side never share
// an engine port, and plain listening sockets on a port to stand for a foreign process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace zv::testing {

class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Listener& operator=(Listener&&) = delete;
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline int bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback_address(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether something listens on the loopback port, found by connecting only: a wait for another process to start
// listening must not bind the port itself, or the process's own bind can meet the probe's and fail.
inline bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback_address(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

inline Listener listen_on(std::uint16_t port) {
  const int fd = bind_loopback(port);
  if (fd < 0) throw std::runtime_error("cannot listen on the test port");
  return Listener(fd);
}

// A listening socket on the port that no process holds, so the process table names no owner for it (as for
// another user's process): sent over a local socket pair and never received. It goes with the pair.
class UnownedListener {
 public:
  explicit UnownedListener(std::uint16_t port) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) != 0)
      throw std::runtime_error("cannot make a socket pair");
    const int fd = bind_loopback(port);
    if (fd < 0) throw std::runtime_error("cannot listen on the test port");
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    const bool sent = ::sendmsg(pair_[0], &message, 0) == 1;
    ::close(fd);
    if (!sent) throw std::runtime_error("cannot send the listening socket");
  }
  UnownedListener(const UnownedListener&) = delete;
  UnownedListener& operator=(const UnownedListener&) = delete;
  ~UnownedListener() {
    ::close(pair_[0]);
    ::close(pair_[1]);
  }

 private:
  int pair_[2] = {-1, -1};
};

// The block is claimed with a lock file under the temporary directory, held until the block is dropped, so two
// test processes never pick the same block even when both find it free at the same moment.
struct PortBlock {
  std::uint16_t first = 0;
  PortBlock() {
    std::mt19937 random(static_cast<unsigned>(::getpid()) * 2654435761u);
    const auto lock_dir = std::filesystem::temp_directory_path() / "zv-test-port-blocks";
    std::filesystem::create_directories(lock_dir);
    for (int attempt = 0; attempt < 600 && first == 0; ++attempt) {
      // Below the ephemeral range (32768 and up), where a connection to a port nobody listens on can connect
      // to itself.
      const auto candidate = static_cast<std::uint16_t>(12000 + (random() % 600) * 32);
      const std::string lock_path = (lock_dir / std::to_string(candidate)).string();
      const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (lock < 0) continue;
      if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        continue;
      }
      bool free = true;
      for (std::uint16_t p = candidate; p < candidate + 32 && free; ++p) {
        const int fd = bind_loopback(p);
        free = fd >= 0;
        if (fd >= 0) ::close(fd);
      }
      if (free) {
        first = candidate;
        lock_fd_ = lock;
      } else {
        ::close(lock);
      }
    }
    if (first == 0) throw std::runtime_error("no free block of 32 loopback ports");
  }
  PortBlock(const PortBlock&) = delete;
  PortBlock& operator=(const PortBlock&) = delete;
  ~PortBlock() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

 private:
  int lock_fd_ = -1;
};

}  // namespace zv::testing
