#include "engine/engine_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>

namespace zv::engine {
namespace {

// An engine that keeps its first connection alive after one reply and closes it when the next request arrives on
// it, without a byte of reply (what an engine does when its keep-alive time runs out just as a request goes out);
// every later connection gets its reply.
class ClosingKeptConnection {
 public:
  ClosingKeptConnection() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingKeptConnection() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  static bool read_request(int fd) {
    std::string got;
    char buffer[4096];
    while (got.find("\r\n\r\n") == std::string::npos || got.find("}") == std::string::npos) {
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  static void reply(int fd) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    EXPECT_EQ(::write(fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  }
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      if (read_request(fd)) reply(fd);
      if (connections_ == 1 && read_request(fd)) ::shutdown(fd, SHUT_RDWR);  // the kept one: no reply this time
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

// The reply's body, or the error's text.
std::string post_and_read(boost::asio::io_context& io, EngineClient& client, std::uint16_t port) {
  auto call = [&]() -> boost::asio::awaitable<std::string> {
    auto posting = client.post(EngineCall{port, "/v1/chat/completions", "{}", "key", false});
    auto head = co_await std::move(posting);
    if (!head) co_return head.error();
    auto reading = read_whole_body(*head->body);
    auto body = co_await std::move(reading);
    if (!body) co_return body.error();
    co_return *body;
  };
  auto result = boost::asio::co_spawn(io, call(), boost::asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

TEST(EngineClient, ARequestOnAKeptConnectionTheEngineClosesIsSentAgainOnANewOne) {
  ClosingKeptConnection engine;
  boost::asio::io_context io;
  EngineClient client;
  ASSERT_EQ(post_and_read(io, client, engine.port()), "{}");
  ASSERT_EQ(client.idle_connections(engine.port()), 1u);
  EXPECT_EQ(post_and_read(io, client, engine.port()), "{}");
  EXPECT_EQ(engine.connections(), 2);
}

}  // namespace
}  // namespace zv::engine
