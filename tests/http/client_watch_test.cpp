// A client that goes away while its request is handled: the handler is cancelled at once over a real loopback
// connection; a client that stays, or sends its next request early, is answered as usual.
#include "http/client_watch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "async/cancellation.hpp"

namespace zv::http {
namespace {

using namespace std::chrono_literals;

constexpr auto kWatchEventWait = 20s;

// How a handler's wait ended.
enum class Ended { released, cancelled };

// A handler that reads its body, then waits until the test releases it; how the wait ended is reported once.
struct WaitingHandler {
  async::CancellationSignal release;
  std::promise<void> entered;
  std::promise<Ended> ended;
  std::atomic<int> calls{0};

  Handler handler() {
    return [this](Request& r) -> asio::awaitable<Response> {
      auto body = co_await r.read_body();
      const bool first = calls.fetch_add(1) == 0;
      if (!first) co_return Response::text(200, "next:" + body.bytes);
      entered.set_value();
      try {
        co_await release.wait();
      } catch (const boost::system::system_error&) {
        ended.set_value(Ended::cancelled);
        throw;
      }
      ended.set_value(Ended::released);
      co_return Response::text(200, "first:" + body.bytes);
    };
  }
};

class Served {
 public:
  explicit Served(Handler handler) {
    auto listener = Listener::bind(io_.get_executor(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error());
    const std::string address = listener->local_address();
    port_ = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    asio::co_spawn(io_, serve(std::move(listener).value(), std::move(handler)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Served() {
    io_.stop();
    thread_.join();
  }

  // A connection that has sent `bytes`.
  int connect_and_send(const std::string& bytes) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
    return fd;
  }

 private:
  asio::io_context io_{1};
  std::thread thread_;
  unsigned short port_ = 0;
};

// Reads until `text` has arrived or the wait gives up; what arrived.
std::string read_until(int fd, std::string_view text) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + kWatchEventWait;
  while (received.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 100};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

const std::string kGet = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kPost = "POST /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody";

TEST(ClientWatch, AClientThatLeavesCancelsItsHandlerAtOnce) {
  for (const auto* request : {&kGet, &kPost}) {
    WaitingHandler waiting;
    Served served(waiting.handler());
    const int fd = served.connect_and_send(*request);
    ASSERT_EQ(waiting.entered.get_future().wait_for(kWatchEventWait), std::future_status::ready);
    ::close(fd);
    auto ended = waiting.ended.get_future();
    ASSERT_EQ(ended.wait_for(kWatchEventWait), std::future_status::ready) << *request;
    EXPECT_EQ(ended.get(), Ended::cancelled) << *request;
  }
}

TEST(ClientWatch, AClientThatStaysOrSendsItsNextRequestEarlyIsAnswered) {
  for (const bool pipelined : {false, true}) {
    WaitingHandler waiting;
    Served served(waiting.handler());
    const int fd = served.connect_and_send(kPost);
    ASSERT_EQ(waiting.entered.get_future().wait_for(kWatchEventWait), std::future_status::ready);
    if (pipelined) {
      // The next request arrives while the first is still handled: the socket turns readable with data.
      ASSERT_EQ(::send(fd, kPost.data(), kPost.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kPost.size()));
    }
    waiting.release.fire();
    const std::string expected = pipelined ? "next:body" : "first:body";
    const std::string received = read_until(fd, expected);
    EXPECT_NE(received.find("first:body"), std::string::npos) << received;
    EXPECT_NE(received.find(expected), std::string::npos) << received;
    EXPECT_EQ(waiting.ended.get_future().get(), Ended::released);
    ::close(fd);
  }
}

// Over one connection, "/now" is answered at once and each "/wait" waits for a release of its own.
struct WaitsInTurn {
  struct Wait {
    async::CancellationSignal release;
    std::promise<void> entered;
    std::promise<Ended> ended;
  };
  Wait waits[2];
  std::atomic<int> calls{0};

  Handler handler() {
    return [this](Request& r) -> asio::awaitable<Response> {
      if (r.path == "/now") co_return Response::text(200, "now");
      Wait& wait = waits[calls.fetch_add(1)];
      wait.entered.set_value();
      try {
        co_await wait.release.wait();
      } catch (const boost::system::system_error&) {
        wait.ended.set_value(Ended::cancelled);
        throw;
      }
      wait.ended.set_value(Ended::released);
      co_return Response::text(200, "released");
    };
  }
};

TEST(ClientWatch, EachRequestOfAConnectionIsWatchedInTurn) {
  WaitsInTurn handler;
  Served served(handler.handler());
  const std::string wait = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string now = "GET /now HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const int fd = served.connect_and_send(wait);
  ASSERT_EQ(handler.waits[0].entered.get_future().wait_for(kWatchEventWait), std::future_status::ready);
  handler.waits[0].release.fire();
  ASSERT_NE(read_until(fd, "released").find("released"), std::string::npos);
  EXPECT_EQ(handler.waits[0].ended.get_future().get(), Ended::released);

  // A request answered at once, then one that waits: the client leaving cancels the one that waits.
  ASSERT_EQ(::send(fd, now.data(), now.size(), MSG_NOSIGNAL), static_cast<ssize_t>(now.size()));
  ASSERT_NE(read_until(fd, "now").find("now"), std::string::npos);
  ASSERT_EQ(::send(fd, wait.data(), wait.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wait.size()));
  ASSERT_EQ(handler.waits[1].entered.get_future().wait_for(kWatchEventWait), std::future_status::ready);
  ::close(fd);
  auto ended = handler.waits[1].ended.get_future();
  ASSERT_EQ(ended.wait_for(kWatchEventWait), std::future_status::ready);
  EXPECT_EQ(ended.get(), Ended::cancelled);
}

}  // namespace
}  // namespace zv::http
