/*
 * Answers HTTP/1.1 over raw sockets, with one thread accepting connections and a further thread
 * for each one accepted. serve() reads and records the request, copies the path's file entry and
 * takes the next fault under mutex_, then writes the answer without the lock. The test's thread
 * works on the same maps under that mutex, while the flags and counters are atomics. A fault has
 * to be pushed before the GET it is meant for arrives.
 */
#include "support/stand_in_hub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <stdexcept>

#include "support/wait_until.hpp"

namespace zv::testing {

namespace {

// send() may take only part of the data, so the loop moves on by what was accepted. MSG_NOSIGNAL
// turns a vanished client into false instead of a SIGPIPE.
bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

StandInHub::StandInHub() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("stand-in hub: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

StandInHub::~StandInHub() {
  // stopping_ ends the accept loop within one poll timeout and release_ ends the stalled bodies.
  // The acceptor is joined before connections_ is taken, so no thread can be added afterwards.
  stopping_ = true;
  release_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    // Joining happens outside the lock because serve() takes mutex_ itself and could otherwise
    // deadlock with this thread.
    std::lock_guard lock(mutex_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

std::string StandInHub::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StandInHub::put_file(const std::string& path, std::string bytes, std::string etag) {
  std::lock_guard lock(mutex_);
  // An entry already there keeps its linked size and content type. A body still being sent holds
  // its own reference to the old bytes.
  auto& file = files_[path];
  file.bytes = std::make_shared<const std::string>(std::move(bytes));
  file.etag = std::move(etag);
}

void StandInHub::set_linked_size(const std::string& path, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  files_[path].linked_size = std::move(value);
}

void StandInHub::set_content_type(const std::string& path, std::string type) {
  std::lock_guard lock(mutex_);
  files_[path].content_type = std::move(type);
}

void StandInHub::push_fault(const std::string& path, HubFault fault) {
  std::lock_guard lock(mutex_);
  faults_[path].push_back(fault);
}

std::vector<HubRequest> StandInHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<HubRequest> StandInHub::requests_for(const std::string& path, const std::string& method) const {
  std::vector<HubRequest> out;
  for (auto& r : requests()) {
    if (r.target == path && r.method == method) out.push_back(r);
  }
  return out;
}

void StandInHub::release_stalls() { release_ = true; }

bool StandInHub::wait_for_stalls(int n, int timeout_ms) const {
  return wait_until([&] { return stalls_.load() >= n; }, std::chrono::milliseconds(timeout_ms));
}

void StandInHub::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int buffer_bytes = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void StandInHub::serve(int fd) {
  std::string head;
  char buffer[4096];
  // The head may arrive in several pieces. A client that leaves before the blank line gets no
  // answer and is not recorded.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  HubRequest request;
  {
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto s1 = line.find(' ');
    const auto s2 = line.find(' ', s1 + 1);
    request.method = line.substr(0, s1);
    request.target = line.substr(s1 + 1, s2 - s1 - 1);
    std::size_t at = line_end + 2;
    while (true) {
      const auto end = head.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      const std::string header = head.substr(at, end - at);
      const auto colon = header.find(':');
      if (colon != std::string::npos)
        request.headers[lower(trim(header.substr(0, colon)))] = trim(header.substr(colon + 1));
      at = end + 2;
    }
  }
  std::optional<File> file;
  std::optional<HubFault> fault;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (auto it = files_.find(request.target); it != files_.end()) file = it->second;
    // Only a GET uses up a fault; a HEAD leaves the queue as it is. A GET takes one even if the
    // path has no file or the fault has no effect on it.
    if (request.method == "GET") {
      if (auto it = faults_.find(request.target); it != faults_.end() && !it->second.empty()) {
        fault = it->second.front();
        it->second.pop_front();
      }
    }
  }
  auto answer = [&](int status, const std::string& extra, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n" + extra +
                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (request.method != "HEAD") out += body;
    send_all(fd, out.data(), out.size());
  };
  if (fault && fault->kind == HubFault::Kind::status) return answer(fault->status, "", "fault");
  if (!file) return answer(404, "", "not found");
  // set_linked_size() or set_content_type() alone creates an entry without bytes, which counts as
  // no file.
  if (!file->bytes) return answer(404, "", "not found");
  const std::string& bytes = *file->bytes;
  const std::uint64_t size = bytes.size();
  std::string validator = file->etag.empty() ? std::string() : "ETag: " + file->etag + "\r\n";
  if (!file->content_type.empty()) validator += "Content-Type: " + file->content_type + "\r\n";
  if (request.method == "HEAD") {
    std::string extra = validator;
    if (file->linked_size) extra += "X-Linked-Size: " + *file->linked_size + "\r\n";
    std::string out =
        "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    send_all(fd, out.data(), out.size());
    return;
  }
  std::uint64_t from = 0;
  bool ranged = false;
  const std::string range = request.header("range");
  const std::string if_range = request.header("if-range");
  // Without If-Range the range is honoured; with it, only when the value equals the ETag exactly.
  // Otherwise the whole file goes out with 200.
  const bool range_allowed = if_range.empty() || if_range == file->etag;
  // Only the open form is taken: "bytes=100-" yields the digits "100", while "bytes=0-99" falls
  // through to the whole file. For a file of 1000 bytes, 100 gives "bytes 100-999/1000" with a
  // length of 900, and 1000 gives 416.
  if (range.rfind("bytes=", 0) == 0 && range.back() == '-' && range_allowed &&
      !(fault && fault->kind == HubFault::Kind::ignore_range)) {
    const std::string digits = range.substr(6, range.size() - 7);
    std::from_chars(digits.data(), digits.data() + digits.size(), from);
    if (from >= size) return answer(416, "Content-Range: bytes */" + std::to_string(size) + "\r\n", "");
    ranged = true;
  }
  std::uint64_t claimed_from = from;
  // Only the header is shifted: from 100 it claims 99, from 0 it claims 1, and the body still
  // starts at the requested offset.
  if (ranged && fault && fault->kind == HubFault::Kind::wrong_range_start) claimed_from = from > 0 ? from - 1 : 1;
  std::string out = "HTTP/1.1 " + std::string(ranged ? "206 Partial Content" : "200 OK") + "\r\n" + validator;
  if (ranged) {
    out += "Content-Range: bytes " + std::to_string(claimed_from) + "-" + std::to_string(size - 1) + "/" +
           std::to_string(size) + "\r\n";
  }
  // The length stays the full remainder even under a cut or stall, so the client can tell that the
  // body is short.
  out += "Content-Length: " + std::to_string(size - from) + "\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, out.data(), out.size())) return;
  std::uint64_t limit = size - from;
  const bool cut = fault && fault->kind == HubFault::Kind::cut_after;
  const bool stall = fault && fault->kind == HubFault::Kind::stall_after;
  if (cut || stall) limit = std::min<std::uint64_t>(limit, fault->bytes);
  std::uint64_t sent = 0;
  while (sent < limit) {
    // Pieces of at most 1 MiB let body_bytes_sent_ grow during a large body. It counts what the
    // kernel accepted, not what the client has read.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - sent, 1 << 20));
    if (!send_all(fd, bytes.data() + from + sent, n)) return;
    sent += n;
    body_bytes_sent_ += n;
  }
  if (stall) {
    // Counted after the bytes are out, so once wait_for_stalls() is true they are already in
    // body_bytes_sent(). release_ is never lowered again, so a stall after a release ends at once.
    ++stalls_;
    while (!release_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char probe;
        if (::recv(fd, &probe, 1, MSG_DONTWAIT) <= 0) return;  // the client gave up
      }
    }
  }
}

}  // namespace zv::testing
