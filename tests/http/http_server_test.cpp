// The server over real loopback connections: its time limits on clients that stop sending or stop reading, a
// long stream that outlives those limits, and the error hook for handlers and connections that fail.
#include "http/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/cancellation.hpp"
#include "http/router.hpp"

namespace zv::http {
namespace {

using namespace std::chrono_literals;

// How long a test waits for an event before it fails; the events themselves come within a second.
constexpr auto kEventWait = 20s;

// A one-shot event between the server's thread and the test's.
class Event {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // False when the event has not happened within kEventWait.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventWait, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// The server on an ephemeral loopback port, as the gateway runs it: the listener on one thread, the connections
// on two connection threads of their own, taken in turn; all run until the server is destroyed.
class TestServer {
 public:
  TestServer(std::shared_ptr<Router> router, ServerOptions options) {
    auto listener = Listener::bind(io_.get_executor(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error());
    const std::string address = listener->local_address();
    port_ = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    Handler handler = [router](Request& r) { return router->handle(r); };
    for (auto& c : connection_io_) options.connection_executors.push_back(c.get_executor());
    asio::co_spawn(io_, serve(std::move(listener).value(), std::move(handler), std::move(options)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    for (std::size_t i = 0; i < std::size(connection_io_); ++i) {
      connection_guards_.emplace_back(connection_io_[i].get_executor());
      connection_threads_.emplace_back([this, i] { connection_io_[i].run(); });
    }
  }
  ~TestServer() {
    io_.stop();
    thread_.join();
    for (auto& c : connection_io_) c.stop();
    for (auto& t : connection_threads_) t.join();
  }
  unsigned short port() const { return port_; }
  std::thread::id listener_thread() const { return thread_.get_id(); }

 private:
  // Declared first, so destroyed last: the listener's pending accept holds a socket of a connection context.
  asio::io_context connection_io_[2]{asio::io_context{1}, asio::io_context{1}};
  asio::io_context io_{1};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> connection_guards_;
  std::thread thread_;
  std::vector<std::thread> connection_threads_;
  unsigned short port_ = 0;
};

// A blocking loopback client on a plain socket, so that a test can stop sending or stop reading wherever it likes.
class RawClient {
 public:
  // A small receive buffer makes a client that does not read stall the server's writes sooner.
  explicit RawClient(unsigned short port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void stop_sending() { ::shutdown(fd_, SHUT_WR); }

  // Reads until the server has closed the connection: true, or false when it stayed open for kEventWait.
  bool read_until_closed() {
    return read_while([] { return true; });
  }
  // Reads until `text` has arrived: true, or false when the connection closed or kEventWait passed first.
  bool read_until(std::string_view text) {
    read_while([&] { return received_.find(text) == std::string::npos; });
    return received_.find(text) != std::string::npos;
  }
  // Whether anything (bytes or the close) is waiting to be read at this moment.
  bool has_input_now() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  const std::string& received() const { return received_; }
  // Reads at most `at_most` bytes, waiting up to kEventWait for them; true once the server closed the connection.
  bool read_some(std::size_t at_most) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kEventWait).count())) <= 0) return false;
    std::string buf(at_most, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n > 0) received_.append(buf, 0, static_cast<std::size_t>(n));
    return false;
  }

 private:
  // Reads while `go_on` holds; true once the server closed the connection.
  template <class Predicate>
  bool read_while(Predicate go_on) {
    const auto deadline = std::chrono::steady_clock::now() + kEventWait;
    while (go_on()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  int fd_;
  std::string received_;
};

ServerOptions limits_of(std::chrono::milliseconds head, std::chrono::milliseconds body, std::chrono::milliseconds idle,
                        std::chrono::milliseconds write) {
  ServerOptions options;
  options.request_head_limit = head;
  options.body_stall_limit = body;
  options.keep_alive_idle_limit = idle;
  options.write_stall_limit = write;
  return options;
}

Handler answer_text(std::string text) {
  return [text](Request&) -> asio::awaitable<Response> { co_return Response::text(200, text); };
}

// ------------------------------------------------------------------------------------------------ threads

TEST(ServerThreads, EachConnectionIsServedOnOneConnectionThreadFromAcceptToClose) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> served;  // the client's tag, the handler's thread
  auto router = std::make_shared<Router>();
  router->get("/who", [&](Request& r) -> asio::awaitable<Response> {
    {
      std::lock_guard lock(mutex);
      served.emplace_back(*r.headers.first("x-connection"), std::this_thread::get_id());
    }
    co_return Response::text(200, "[" + *r.headers.first("x-request") + "]");
  });
  TestServer server(router, ServerOptions{});
  RawClient first(server.port());
  RawClient second(server.port());
  auto ask = [](RawClient& client, const std::string& connection, int n) {
    const std::string request = connection + "-" + std::to_string(n);
    client.send("GET /who HTTP/1.1\r\nHost: 127.0.0.1\r\nx-connection: " + connection + "\r\nx-request: " + request +
                "\r\n\r\n");
    return client.read_until("[" + request + "]");
  };
  // Each answer is awaited before the next request, so the requests of a connection are served one by one.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(ask(first, "first", i));
    ASSERT_TRUE(ask(second, "second", i));
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(served.size(), 6u);
  std::thread::id first_thread;
  std::thread::id second_thread;
  for (const auto& [tag, thread] : served) {
    EXPECT_NE(thread, server.listener_thread());
    std::thread::id& seen = tag == "first" ? first_thread : second_thread;
    if (seen == std::thread::id()) seen = thread;
    EXPECT_EQ(thread, seen) << tag;
  }
  EXPECT_NE(first_thread, second_thread);  // connections are handed to the connection threads in turn
}

// ------------------------------------------------------------------------------------------------ read limits

TEST(ServerLimits, SilentConnectionsAreClosed) {
  auto router = std::make_shared<Router>();
  router->get("/ping", answer_text("pong"));
  const auto brief = 150ms;
  const auto long_wait = 60s;
  struct Case {
    const char* what;
    ServerOptions options;
    std::string sent;
    bool answered;  // whether the answer to a whole request arrives before the close
  } cases[] = {
      {"a connection that sends nothing", limits_of(brief, long_wait, long_wait, long_wait), "", false},
      {"half a request head", limits_of(brief, long_wait, long_wait, long_wait),
       "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */", false},
      {"a kept-alive connection after its answer", limits_of(long_wait, long_wait, brief, long_wait),
       "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
  };
  // The shipped idle limit closes a kept-alive connection within a minute.
  EXPECT_LE(ServerOptions{}.keep_alive_idle_limit, 60s);
  for (const auto& c : cases) {
    TestServer server(router, c.options);
    RawClient client(server.port());
    client.send(c.sent);
    EXPECT_TRUE(client.read_until_closed()) << c.what;
    if (c.answered) {
      EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 OK\r\n")) << client.received();
      EXPECT_TRUE(client.received().ends_with("\r\n\r\npong")) << client.received();
    } else {
      EXPECT_EQ(client.received(), "") << c.what;
    }
  }
}

TEST(ServerLimits, BodyThatStopsArrivingFailsItsReadAndClosesTheConnection) {
  auto router = std::make_shared<Router>();
  BodyRead seen;
  Event read_done;
  router->post("/upload", [&](Request& r) -> asio::awaitable<Response> {
    seen = co_await r.read_body();
    read_done.set();
    co_return Response::text(400, seen.error);
  });
  TestServer server(router, limits_of(60s, 150ms, 60s, 60s));
  RawClient client(server.port());
  client.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789");

  ASSERT_TRUE(read_done.wait());
  EXPECT_EQ(seen.outcome, BodyRead::Outcome::failed);
  EXPECT_EQ(seen.error, "Failed to buffer the request body: The socket was closed due to a timeout");
  EXPECT_TRUE(client.read_until_closed());
  EXPECT_EQ(client.received(), "");
}

// A body that keeps arriving, a byte at a time, is cut off once it is later than its bytes allow, although no
// single read waits long: both for a declared length and for a chunked body.
TEST(ServerLimits, ATrickledBodyFailsAtTheDeadlineItsBytesEarned) {
  for (const std::string framing : {"Content-Length: 100000", "Transfer-Encoding: chunked"}) {
    SCOPED_TRACE(framing);
    auto router = std::make_shared<Router>();
    BodyRead seen;
    Event read_done;
    router->post("/upload", [&](Request& r) -> asio::awaitable<Response> {
      seen = co_await r.read_body();
      read_done.set();
      co_return Response::text(400, seen.error);
    });
    auto options = limits_of(60s, 300ms, 60s, 60s);
    options.body_minimum_rate = 1000;
    TestServer server(router, options);
    RawClient client(server.port());
    client.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n\r\n");
    const bool chunked = framing.starts_with("Transfer");
    // Each piece well within the 300 ms a read may take; without the body's deadline this would never end.
    for (int i = 0; i < 400 && !read_done.is_set(); ++i) {
      client.send(chunked ? "1\r\nx\r\n" : "x");
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(read_done.wait());
    EXPECT_EQ(seen.outcome, BodyRead::Outcome::failed);
    EXPECT_EQ(seen.error, "Failed to buffer the request body: The socket was closed due to a timeout");
  }
}

// ------------------------------------------------------------------------------------------------ bodies

// A body of declared length is read straight into its own buffer: whole, whatever its size and however it
// arrives, and the bytes after it are the next request's.
TEST(ServerBodies, DeclaredLengthBodiesAreReadWholeAndPipelinedRequestsFollow) {
  auto router = std::make_shared<Router>();
  router->post("/size", [](Request& r) -> asio::awaitable<Response> {
    r.body_limit = 4 * 1024 * 1024;
    const BodyRead read = co_await r.read_body();
    const std::string& b = read.bytes;
    co_return Response::text(200, "[" + std::to_string(b.size()) + " " + b.substr(0, 3) + b.substr(b.size() - 3) + "]");
  });
  router->get("/ping", answer_text("pong"));
  TestServer server(router, ServerOptions{});
  RawClient client(server.port());
  std::string big = "abc" + std::string(1024 * 1024, 'x') + "xyz";
  auto post = [](const std::string& body) {
    return "POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  const std::string all =
      post("12345") + post(big) + "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  client.send(all.substr(0, 100));  // the first body arrives with its head, the second in pieces
  client.send(all.substr(100, 70'000));
  client.send(all.substr(70'100));
  ASSERT_TRUE(client.read_until_closed());
  const std::string& got = client.received();
  EXPECT_NE(got.find("[5 123345]"), std::string::npos) << got;
  EXPECT_NE(got.find("[1048582 abcxyz]"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("pong")) << got;
}

TEST(ServerBodies, BodyCutShortByTheClientFailsItsRead) {
  auto router = std::make_shared<Router>();
  BodyRead seen;
  Event read_done;
  router->post("/upload", [&](Request& r) -> asio::awaitable<Response> {
    seen = co_await r.read_body();
    read_done.set();
    co_return Response::text(400, seen.error);
  });
  TestServer server(router, ServerOptions{});
  RawClient client(server.port());
  client.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789");
  client.stop_sending();
  ASSERT_TRUE(read_done.wait());
  EXPECT_EQ(seen.outcome, BodyRead::Outcome::failed);
  EXPECT_EQ(seen.error, "Failed to buffer the request body: partial message");
  EXPECT_TRUE(seen.bytes.empty());
}

// ------------------------------------------------------------------------------------------------ streams

TEST(ServerLimits, ClientThatStopsReadingFailsTheStreamWrite) {
  auto router = std::make_shared<Router>();
  bool write_failed = false;
  Event producer_done;
  router->get("/flood", [&](Request&) -> asio::awaitable<Response> {
    Response res = Response::empty(200);
    res.stream = [&](StreamSink& sink) -> asio::awaitable<void> {
      const std::string chunk(64 * 1024, 'x');
      // Far more than the socket buffers hold: the writes stall long before the end.
      for (int i = 0; i < 16 * 1024 && !write_failed; ++i) write_failed = !co_await sink.write(chunk);
      producer_done.set();
    };
    co_return res;
  });
  TestServer server(router, limits_of(60s, 60s, 60s, 200ms));
  RawClient client(server.port(), 4096);
  client.send("GET /flood HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

  ASSERT_TRUE(producer_done.wait());
  EXPECT_TRUE(write_failed);
  EXPECT_TRUE(client.read_until_closed());
  EXPECT_FALSE(client.received().ends_with("\r\n0\r\n\r\n")) << "the stream was not cut short";
}

// A client that reads all the time, more slowly than the stream is written, keeps its stream however long the
// stream runs past the write limit: the limit counts from the last byte the connection took, and a write never waits
// for a large send buffer to drain by half. One that stops reading is cut once the limit has passed, and the sink
// says so.
TEST(ServerLimits, AClientThatKeepsReadingKeepsItsStreamAndOneThatStopsIsCut) {
  constexpr std::size_t kChunk = 16 * 1024;
  constexpr int kChunks = 256;  // 4 MiB, written as fast as the connection takes it
  auto router = std::make_shared<Router>();
  struct Outcome {
    bool failed = false;
    std::optional<std::chrono::milliseconds> stopped_reading_for;
    Event done;
  };
  std::shared_ptr<Outcome> outcome;
  router->get("/flood", [&](Request&) -> asio::awaitable<Response> {
    Response res = Response::empty(200);
    res.stream = [outcome, chunk = std::string(kChunk, 'x')](StreamSink& sink) -> asio::awaitable<void> {
      for (int i = 0; i < kChunks && !outcome->failed; ++i) outcome->failed = !co_await sink.write(chunk);
      outcome->stopped_reading_for = sink.stopped_reading_for();
      outcome->done.set();
    };
    co_return res;
  });
  constexpr auto kWriteLimit = 2s;
  for (const bool keeps_reading : {true, false}) {
    SCOPED_TRACE(keeps_reading ? "keeps reading" : "stops reading");
    outcome = std::make_shared<Outcome>();
    TestServer server(router, limits_of(60s, 60s, 60s, kWriteLimit));
    RawClient client(server.port());
    client.send("GET /flood HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // About 400 KiB a second, a little at a time: the whole body takes some five write limits to read.
    const auto began = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && (keeps_reading || client.received().size() < 256 * 1024)) {
      closed = client.read_some(4096);
      std::this_thread::sleep_for(10ms);
    }
    if (keeps_reading) {
      EXPECT_TRUE(closed);
      EXPECT_GT(std::chrono::steady_clock::now() - began, 2 * kWriteLimit) << "the reader was not slow";
      ASSERT_TRUE(outcome->done.wait());
      EXPECT_FALSE(outcome->failed);
      EXPECT_EQ(outcome->stopped_reading_for, std::nullopt);
      EXPECT_TRUE(client.received().ends_with("\r\n0\r\n\r\n")) << "the stream was cut short";
    } else {
      ASSERT_TRUE(outcome->done.wait());
      EXPECT_TRUE(outcome->failed);
      EXPECT_EQ(outcome->stopped_reading_for, kWriteLimit);
      EXPECT_TRUE(client.read_until_closed());
      EXPECT_FALSE(client.received().ends_with("\r\n0\r\n\r\n")) << "the stream was not cut short";
    }
  }
}

// A stream that has run longer than every time limit keeps going as long as its client reads: the limits apply
// to each read and write, not to the response as a whole. Its last part is far larger than the socket buffers,
// so those writes have to wait for the client.
TEST(ServerLimits, StreamOutlivesTheTimeLimits) {
  auto router = std::make_shared<Router>();
  router->get("/ping", answer_text("pong"));
  async::CancellationSignal resume;
  const std::string bulk(64 * 1024, 'x');
  constexpr int kBulkChunks = 256;  // 16 MiB
  router->get("/events", [&](Request&) -> asio::awaitable<Response> {
    Response res = Response::empty(200).with_header("content-type", "text/event-stream");
    res.stream = [&](StreamSink& sink) -> asio::awaitable<void> {
      if (!co_await sink.write("data: one\n\n")) co_return;
      co_await resume.wait();
      for (int i = 0; i < kBulkChunks; ++i) {
        if (!co_await sink.write(bulk)) co_return;
      }
      co_await sink.write("data: two\n\n");
    };
    co_return res;
  });
  // The write limit only runs while a write waits for the client; a generous one keeps the bulk phase from
  // being cut on a loaded machine, where the reading thread may not run for a while.
  TestServer server(router, limits_of(500ms, 500ms, 500ms, 30s));
  RawClient streaming(server.port());
  streaming.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(streaming.read_until("data: one\n\n"));

  // A half-sent request opened now is closed once the head limit has run out: by then the stream has been
  // silent for longer than every read limit.
  RawClient stalled(server.port());
  stalled.send("GET /ping HTTP/1.1\r\n");
  ASSERT_TRUE(stalled.read_until_closed());
  EXPECT_FALSE(streaming.has_input_now()) << "the stream was closed while it waited";

  resume.fire();
  EXPECT_TRUE(streaming.read_until_closed());
  EXPECT_GT(streaming.received().size(), bulk.size() * kBulkChunks);
  EXPECT_TRUE(streaming.received().ends_with("data: two\n\n\r\n0\r\n\r\n")) << "the stream was cut short";
}

// ------------------------------------------------------------------------------------------------ error hook

// What the error hook received.
struct Reports {
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;  // category, method, path, error
  Event first;
  Event release;  // the hook returns once this is set
  bool hold = false;

  ErrorReporter hook() {
    return [this](const ServerError& e) {
      {
        std::lock_guard lock(mutex);
        calls.push_back(
            {std::string(e.log_category), std::string(e.method), std::string(e.path), std::string(e.error)});
      }
      first.set();
      if (hold) release.wait();
    };
  }
  std::vector<std::vector<std::string>> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

Handler failing(std::string why) {
  return [why](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error(why);
    co_return Response::empty(200);
  };
}

TEST(ServerErrors, HandlerFailureIsReportedOnceBeforeIts500) {
  auto router = std::make_shared<Router>();
  router->post("/v1/messages", failing("the engine table is corrupt"), RouteOptions{kDefaultBodyLimit, "inference"});
  router->get("/api/logs", failing("the log store is gone"));
  struct Case {
    std::string request;
    std::vector<std::string> report;
  } cases[] = {
      {"POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
       {"inference", "POST", "/v1/messages", "the engine table is corrupt"}},
      {"GET /api/logs?limit=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       {"gateway", "GET", "/api/logs", "the log store is gone"}},
  };
  for (const auto& c : cases) {
    Reports reports;
    reports.hold = true;
    ServerOptions options;
    options.report_error = reports.hook();
    TestServer server(router, options);
    struct ReleaseAtExit {
      Event& release;
      ~ReleaseAtExit() { release.set(); }
    } release_at_exit{reports.release};

    RawClient client(server.port());
    client.send(c.request);
    ASSERT_TRUE(reports.first.wait()) << c.report[2];
    EXPECT_FALSE(client.has_input_now()) << c.report[2] << ": the answer went out before the report";
    reports.release.set();
    EXPECT_TRUE(client.read_until("\r\n\r\n")) << c.report[2];
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << client.received();
    EXPECT_EQ(reports.taken(), std::vector<std::vector<std::string>>{c.report});
  }
}

TEST(ServerErrors, ConnectionThatEndsWithAnErrorIsReported) {
  auto router = std::make_shared<Router>();
  router->get(
      "/v1/events",
      [](Request&) -> asio::awaitable<Response> {
        Response res = Response::empty(200);
        res.stream = [](StreamSink& sink) -> asio::awaitable<void> {
          co_await sink.write("data: one\n\n");
          throw std::runtime_error("the converter lost its place");
        };
        co_return res;
      },
      RouteOptions{kDefaultBodyLimit, "inference"});
  Reports reports;
  ServerOptions options;
  options.report_error = reports.hook();
  TestServer server(router, options);
  RawClient client(server.port());
  client.send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

  EXPECT_TRUE(client.read_until_closed());
  EXPECT_TRUE(client.received().ends_with("data: one\n\n\r\n")) << "the body ends without its last chunk";
  ASSERT_TRUE(reports.first.wait());
  EXPECT_EQ(
      reports.taken(),
      (std::vector<std::vector<std::string>>{{"inference", "GET", "/v1/events", "the converter lost its place"}}));
}

}  // namespace
}  // namespace zv::http
