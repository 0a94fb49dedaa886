/*
 * Serves scripted HTTP replies on a loopback port, so that a test decides what a model server
 * sends and when. One thread accepts connections, and each connection gets its own thread, which
 * reads one request, records it, takes the next script and replays its steps. The test and these
 * threads meet in Impl, where one mutex guards the shared state and one condition variable
 * announces its changes. A script must be pushed before the request that is to use it arrives. The
 * destructor stops the accept thread first and then joins the connection threads.
 */
#include "support/stand_in_engine.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/engine_client.hpp"
#include "util/text.hpp"

namespace zv::testing {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Turns each pair of digits into one byte: "0d0a" gives 0 * 16 + 13 = 13 and 0 * 16 + 10 = 10, a
// CR and an LF.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = util::hex_digit_value(hex[i]);
    const int low = util::hex_digit_value(hex[i + 1]);
    if (high < 0 || low < 0) throw std::runtime_error("stand-in engine: not hexadecimal: " + hex);
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

// One action of a replay. Write and Stderr use data, Pause uses millis, and the other kinds carry
// neither.
struct Step {
  enum class Kind { Write, Pause, Gate, Stderr, Cut, Reset, Stall } kind;
  std::string data;
  int millis = 0;
};

struct Script {
  int status = 200;
  bool chunked = true;
  std::string content_type = "text/event-stream";
  // False: the reply's head is never written, so the client waits for it (with "@@stall": for ever).
  bool head = true;
  std::vector<Step> steps;
};

// Lines that do not start with "@@" are body text, collected in pending until a directive that
// acts at that point flushes them into one Write step. For example "data: a", an empty line,
// "@@pause 50" and "data: b" without a final newline become Write "data: a\n\n", Pause 50, Write
// "data: b". Status, content type, no-head and close-delimited hold for the whole reply wherever
// they stand, since the head is built before the steps run.
Script parse_script(const std::string& text) {
  Script script;
  std::string pending;
  auto flush = [&] {
    // No step is made for empty text: as a chunk of size 0 it would end a chunked reply early.
    if (!pending.empty()) script.steps.push_back({Step::Kind::Write, std::move(pending), 0});
    pending.clear();
  };
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline reaches the end of the input only on a last line without a newline, so the body gets
    // no newline the script does not have.
    bool had_newline = !in.eof();
    if (!line.starts_with("@@")) {
      pending += line;
      if (had_newline) pending += '\n';
      continue;
    }
    // "@@pause 50" has its space at index 7, so the word is the 5 characters from index 2 and the
    // argument is "50".
    std::string word = line.substr(2, line.find(' ') == std::string::npos ? std::string::npos : line.find(' ') - 2);
    std::string arg = line.find(' ') == std::string::npos ? std::string() : line.substr(line.find(' ') + 1);
    if (word == "status") {
      script.status = std::stoi(arg);
    } else if (word == "no-head") {
      script.head = false;
    } else if (word == "content-type") {
      script.content_type = arg;
    } else if (word == "close-delimited") {
      script.chunked = false;
    } else if (word == "flush") {
      flush();
    } else if (word == "pause") {
      flush();
      script.steps.push_back({Step::Kind::Pause, {}, std::stoi(arg)});
    } else if (word == "gate") {
      flush();
      script.steps.push_back({Step::Kind::Gate, {}, 0});
    } else if (word == "hex") {
      flush();
      script.steps.push_back({Step::Kind::Write, from_hex(arg), 0});
    } else if (word == "stderr") {
      // Not flushed first: text collected just before this directive is written after the stderr
      // line is recorded, unless "@@flush" stands between them.
      script.steps.push_back({Step::Kind::Stderr, arg, 0});
    } else if (word == "cut") {
      flush();
      script.steps.push_back({Step::Kind::Cut, {}, 0});
    } else if (word == "reset") {
      flush();
      script.steps.push_back({Step::Kind::Reset, {}, 0});
    } else if (word == "stall") {
      flush();
      script.steps.push_back({Step::Kind::Stall, {}, 0});
    } else {
      throw std::runtime_error("unknown stand-in engine directive: " + line);
    }
  }
  flush();
  return script;
}

}  // namespace

// What the accept thread, the connection threads and the test share. The mutex guards everything
// declared below it; port is set before the accept thread starts and does not change afterwards.
struct StandInEngine::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> scripts;
  std::size_t next_script = 0;
  // Permits are used up one per gate, while arrivals only grow.
  int gate_permits = 0;
  int gate_arrivals = 0;
  std::size_t body_bytes = 0;
  int ended_connections = 0;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> stderr_lines;
  // Sockets of the live connections, kept so the destructor can shut them down under blocked
  // reads.
  std::vector<int> open_fds;
  std::vector<std::thread> connections;

  // The stopping check and the registration happen under one lock. A connection is therefore
  // either registered before the destructor walks open_fds, and shut down there, or dropped here.
  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      if (stopping || ec) {
        if (stopping) return;
        continue;
      }
      open_fds.push_back(socket.native_handle());
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    boost::system::error_code ec;
    asio::streambuf buffer;
    std::size_t header_end = asio::read_until(socket, buffer, "\r\n\r\n", ec);
    if (!ec) handle(socket, buffer, header_end);
    std::lock_guard lock(mutex);
    // The descriptor leaves the list before it is closed, under the same lock, so the destructor
    // cannot shut down a number the system has already given to another file.
    std::erase(open_fds, socket.native_handle());
    socket.close(ec);
    ++ended_connections;
    changed.notify_all();
  }

  void handle(tcp::socket& socket, asio::streambuf& buffer, std::size_t header_end) {
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + header_end);
    buffer.consume(header_end);
    RecordedRequest request;
    std::istringstream lines(head);
    // The rest of the request line has no colon in the usual form, so the loop below passes over
    // it.
    lines >> request.method >> request.target;
    std::size_t content_length = 0;
    std::string line;
    while (std::getline(lines, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (util::ascii_iequals(line.substr(0, colon), "content-length"))
        content_length = std::stoul(line.substr(colon + 1));
    }
    boost::system::error_code ec;
    // read_until may have taken in part of the body with the head: with a length of 100 and 30
    // bytes already buffered, 70 more are read.
    if (buffer.size() < content_length)
      asio::read(socket, buffer, asio::transfer_exactly(content_length - buffer.size()), ec);
    request.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + content_length);
    {
      // Recorded before any reply is written, so a test that has seen the reply finds the request
      // in requests(). Health and props probes are recorded too.
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    // Probes are answered at once and use up no script, so a test need not know how many the
    // gateway sends.
    if (request.method == "GET" && (request.target == "/health" || request.target == "/props")) {
      std::string body = request.target == "/health" ? R"({"status":"ok"})" : R"({"total_slots":1})";
      write_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
      return;
    }
    replay(socket, parse_script(take_script()));
  }

  // The last script repeats: with two pushed, a third request takes index min(2, 1) = 1, the
  // second script again. With none pushed the reply is a 500 with an empty body.
  std::string take_script() {
    std::lock_guard lock(mutex);
    if (scripts.empty()) return "@@status 500\n";
    std::string script = scripts[std::min(next_script, scripts.size() - 1)];
    ++next_script;
    return script;
  }

  static bool write_all(tcp::socket& socket, const std::string& data) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(data), ec);
    return !ec;
  }

  // A chunk is its size in hexadecimal, CRLF, the data and CRLF, so 26 bytes go out behind "1a".
  // body_bytes counts the 26 without the framing, and only after the write succeeded. The lock is
  // not held during the write, which can block on a slow reader.
  bool write_body(tcp::socket& socket, const Script& script, const std::string& data) {
    std::string framed = data;
    if (script.chunked) {
      std::ostringstream out;
      out << std::hex << data.size() << "\r\n" << data << "\r\n";
      framed = out.str();
    }
    if (!write_all(socket, framed)) return false;
    std::lock_guard lock(mutex);
    body_bytes += data.size();
    changed.notify_all();
    return true;
  }

  // False when the engine is stopping.
  bool pass_gate() {
    // The arrival is announced before the wait, so wait_for_gate returns while the reply is still
    // held here. A permit given earlier is kept, and the next arrival passes without waiting.
    std::unique_lock lock(mutex);
    ++gate_arrivals;
    changed.notify_all();
    changed.wait(lock, [&] { return stopping || gate_permits > 0; });
    if (stopping) return false;
    --gate_permits;
    return true;
  }

  // Each early return leaves the reply without its final chunk, and serve() then closes the
  // socket.
  void replay(tcp::socket& socket, const Script& script) {
    std::string head = "HTTP/1.1 " + std::to_string(script.status) + (script.status == 200 ? " OK" : " Error") +
                       "\r\nContent-Type: " + script.content_type + "\r\n" + "Connection: close\r\n" +
                       (script.chunked ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n";
    if (script.head && !write_all(socket, head)) return;
    for (const Step& step : script.steps) {
      switch (step.kind) {
        case Step::Kind::Write:
          if (!write_body(socket, script, step.data)) return;
          break;
        // A plain sleep that stopping does not interrupt: the destructor waits for the rest of it.
        case Step::Kind::Pause: std::this_thread::sleep_for(std::chrono::milliseconds(step.millis)); break;
        case Step::Kind::Gate:
          if (!pass_gate()) return;
          break;
        case Step::Kind::Stderr: {
          std::lock_guard lock(mutex);
          stderr_lines.push_back(step.data);
          break;
        }
        // A chunked reply ends here without its closing chunk, so the client can tell it was cut;
        // a close-delimited one looks complete.
        case Step::Kind::Cut: return;
        case Step::Kind::Reset: {
          boost::system::error_code ec;
          // Lingering for 0 seconds makes the close in serve() send a reset instead of an orderly
          // end.
          socket.set_option(asio::socket_base::linger(true, 0), ec);
          return;
        }
        case Step::Kind::Stall: {
          // Sends nothing more and reads until the client goes away or the destructor shuts the
          // socket down.
          char byte;
          boost::system::error_code ec;
          while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
          return;
        }
      }
    }
    if (script.chunked) write_all(socket, "0\r\n\r\n");
  }
};

// Port 0 lets the system choose a free port, read back once bound. The socket listens before the
// accept thread starts, so a client can connect as soon as the constructor returns.
StandInEngine::StandInEngine() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

StandInEngine::~StandInEngine() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes connections blocked in reads (a stall) so their threads can end.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    impl_->changed.notify_all();
  }
  // Wakes the blocking accept.
  {
    asio::io_context io;
    tcp::socket poke(io);
    boost::system::error_code ec;
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  // Joined first, so no connection thread can be added after the list is taken below.
  impl_->accept_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections = std::move(impl_->connections);
  }
  // Joined without the lock, because each thread needs it in serve() to finish.
  for (auto& t : connections) t.join();
}

std::uint16_t StandInEngine::port() const { return impl_->port; }

void StandInEngine::push_script(std::string script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

void StandInEngine::push_script_file(const std::string& path) { push_script(read_fixture(path)); }

// Lets one gate pass, whether a reply already waits there or reaches it later.
void StandInEngine::open_gate() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->gate_permits;
  impl_->changed.notify_all();
}

std::vector<RecordedRequest> StandInEngine::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> StandInEngine::stderr_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stderr_lines;
}

// Counts arrivals since the engine was made, not since the last call; false when the time runs out
// first.
bool StandInEngine::wait_for_gate(int count, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->gate_arrivals >= count; });
}

std::size_t StandInEngine::body_bytes_written() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->body_bytes;
}

// Every connection counts, health and props probes included.
bool StandInEngine::wait_for_connection_end(int count, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->ended_connections >= count; });
}

// Read in binary, so line endings and other bytes reach the script unchanged.
std::string read_fixture(const std::string& relative_path) {
#ifdef ZV_FIXTURES_DIR
  std::string path = std::string(ZV_FIXTURES_DIR) + "/" + relative_path;
#else
  std::string path = relative_path;
#endif
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read fixture " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

boost::asio::awaitable<Result<std::shared_ptr<stream::EngineBody>>> open_engine_stream(std::uint16_t port,
                                                                                       std::string body) {
  // A streamed call keeps no pooled connection: the body outlives this client.
  engine::EngineClient client;
  // Built before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto posting = client.post(engine::EngineCall{port, "/v1/chat/completions", std::move(body), "", true});
  auto head = co_await std::move(posting);
  if (!head) co_return fail(head.error());
  if (head->status != 200) {
    // The caller gets only the error, so the body is closed here.
    head->body->close();
    co_return fail("The local model server answered with HTTP status " + std::to_string(head->status) + ".");
  }
  co_return std::move(head->body);
}

}  // namespace zv::testing
