#include "anchors.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

extern char** environ;

namespace zv::bench {

namespace fs = std::filesystem;

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Listens on 127.0.0.1:`port`, a free port when it is 0 (then set to the one bound).
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void add_chunk(std::string& out, std::string_view data) { out += fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

std::string event(std::string_view delta, std::string_view finish) {
  return fmt::format(
      R"(data: {{"choices":[{{"finish_reason":{},"index":0,"delta":{}}}],"created":1734000000,)"
      R"("id":"chatcmpl-bench","model":"bench","system_fingerprint":"b1-bench","object":"chat.completion.chunk"}})"
      "\n\n",
      finish, delta);
}

std::string streamed_reply(std::size_t chunks) {
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  add_chunk(out, event(R"({"role":"assistant","content":null})", "null"));
  for (std::size_t i = 0; i < chunks; ++i) add_chunk(out, event(R"({"content":"a"})", "null"));
  add_chunk(out, event("{}", R"("stop")"));
  add_chunk(out,
            "data: {\"choices\":[],\"created\":1734000000,\"id\":\"chatcmpl-bench\",\"model\":\"bench\",\"object\":"
            "\"chat.completion.chunk\",\"usage\":{\"completion_tokens\":" +
                std::to_string(chunks) + ",\"prompt_tokens\":10,\"total_tokens\":" + std::to_string(chunks + 10) +
                "}}\n\n");
  add_chunk(out, "data: [DONE]\n\n");
  out += "0\r\n\r\n";
  return out;
}

std::string instant_reply() {
  const std::string body =
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"role":"assistant","content":"Hello"}}],)"
      R"("created":1734000000,"id":"chatcmpl-bench","model":"bench","system_fingerprint":"b1-bench",)"
      R"("object":"chat.completion","usage":{"completion_tokens":1,"prompt_tokens":10,"total_tokens":11},)"
      R"("timings":{"prompt_n":10,"prompt_ms":1.0,"predicted_n":1,"predicted_ms":1.0}})";
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

// The size of the request whose head ends `head`, or 0 without a Content-Length.
std::size_t content_length(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto at = lower.find("content-length:");
  return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
}

}  // namespace

std::uint16_t free_loopback_port() {
  std::uint16_t port = 0;
  const int fd = listen_on_loopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

namespace {

Usage tasks_usage(const fs::path& tasks, std::string_view name) {
  Usage usage;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    if (!name.empty()) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      if (comm != name) continue;
    }
    std::ifstream schedstat(task.path() / "schedstat");
    double run_ns = 0;
    if (schedstat >> run_ns) usage.cpu_seconds += run_ns / 1e9;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        usage.context_switches += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return usage;
}

}  // namespace

Usage other_process_usage(pid_t pid) { return tasks_usage(fs::path("/proc") / std::to_string(pid) / "task", {}); }

Usage named_threads_usage(std::string_view name) { return tasks_usage("/proc/self/task", name); }

// ------------------------------------------------------------------------------------------------ nginx

Nginx::Nginx(const fs::path& dir, std::string_view http, std::string_view server) {
  const fs::path program = "/usr/sbin/nginx";
  if (!fs::exists(program)) {
    error_ = "nginx is not installed (Debian package \"nginx\")";
    return;
  }
  fs::create_directories(dir);
  port_ = free_loopback_port();
  const fs::path conf = dir / "nginx.conf";
  std::ofstream(conf) << fmt::format(R"(worker_processes 1;
daemon off;
master_process on;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
{1}
  server {{
    listen 127.0.0.1:{2};
{3}
  }}
}}
)",
                                     dir.string(), http, port_, server);
  const std::string conf_text = conf.string();
  const std::string prefix = dir.string() + "/";
  std::vector<std::string> args = {program.string(), "-p", prefix, "-c", conf_text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&master_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    error_ = "nginx did not start";
    master_ = 0;
    return;
  }
  // Ready once it accepts connections.
  for (int i = 0; i < 500; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port_);
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return;
    int status = 0;
    if (::waitpid(master_, &status, WNOHANG) == master_) {
      master_ = 0;
      std::ifstream log(dir / "error.log");
      std::stringstream text;
      text << log.rdbuf();
      error_ = "nginx exited: " + text.str();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "nginx did not accept connections";
}

Nginx::~Nginx() {
  if (master_ == 0) return;
  ::kill(master_, SIGTERM);
  int status = 0;
  ::waitpid(master_, &status, 0);
}

NginxProxy::NginxProxy(const fs::path& dir, std::uint16_t engine_port)
    : Nginx(dir,
            fmt::format(R"(  upstream engine {{
    server 127.0.0.1:{0};
    keepalive 32;
  }})",
                        engine_port),
            R"(    client_max_body_size 100m;
    location / {
      proxy_pass http://engine;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 600s;
      # llama-server closes its connection after a streamed reply: a POST that meets such a kept connection is
      # sent again on a new one.
      proxy_next_upstream error timeout non_idempotent;
    })") {}

NginxStaticFiles::NginxStaticFiles(const fs::path& dir, const fs::path& root)
    : Nginx(dir, "",
            fmt::format(R"(    keepalive_requests 10000000;
    location / {{
      root {0};
      default_type application/json;
    }})",
                        root.string())) {}

Usage Nginx::usage() const {
  Usage total = other_process_usage(master_);
  std::ifstream children(fs::path("/proc") / std::to_string(master_) / "task" / std::to_string(master_) / "children");
  pid_t child = 0;
  while (children >> child) {
    const Usage worker = other_process_usage(child);
    total.cpu_seconds += worker.cpu_seconds;
    total.context_switches += worker.context_switches;
  }
  return total;
}

// ------------------------------------------------------------------------------------------------ fast engine

FastStreamingEngine::FastStreamingEngine(std::size_t chunks, std::uint16_t port, std::optional<std::uint16_t> upstream)
    : port_(port), upstream_(upstream), reply_(streamed_reply(chunks)) {
  listen_fd_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FastStreamingEngine::~FastStreamingEngine() {
  stop();
  ::close(listen_fd_);
}

void FastStreamingEngine::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
}

// The request goes on with "Connection: close" first among its headers (the one the engine reads), so that the
// engine's reply ends where its connection does.
void FastStreamingEngine::pass_on(int fd, const std::string& request) const {
  const int engine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(*upstream_);
  const auto line_end = request.find("\r\n");
  if (line_end != std::string::npos &&
      ::connect(engine, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      send_all(engine, request.substr(0, line_end + 2) + "Connection: close\r\n" + request.substr(line_end + 2))) {
    char buffer[16384];
    for (ssize_t n; (n = ::recv(engine, buffer, sizeof buffer, 0)) > 0;) {
      if (!send_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
    }
  }
  ::close(engine);
}

double FastStreamingEngine::serving_cpu_seconds() const { return static_cast<double>(serving_cpu_us_.load()) / 1e6; }

void FastStreamingEngine::accept_loop() {
  std::vector<std::thread> served;
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    served.emplace_back([this, fd] { serve(fd); });
  }
  for (auto& t : served) t.join();
}

void FastStreamingEngine::serve(int fd) {
  const Usage start = thread_usage();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string request;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  std::size_t wanted = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = request.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      wanted = content_length(std::string_view(request).substr(0, head_end));
      head_end += 4;
    }
    if (request.size() >= head_end + wanted) break;
  }
  const bool streamed = request.starts_with("POST") && request.find("\"stream\":true") != std::string::npos;
  if (upstream_ && !streamed) {
    pass_on(fd, request);
  } else if (request.starts_with("GET")) {
    send_all(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
             "{\"status\":\"ok\"}");
  } else if (head_end != std::string::npos) {
    send_all(fd, reply_);
  }
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
  serving_cpu_us_ += static_cast<std::uint64_t>((thread_usage().cpu_seconds - start.cpu_seconds) * 1e6);
}

// ------------------------------------------------------------------------------------------- instant engine

InstantChatEngine::InstantChatEngine() : reply_(instant_reply()) {
  listen_fd_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

InstantChatEngine::~InstantChatEngine() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : served_) t.join();
  ::close(listen_fd_);
}

void InstantChatEngine::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    served_.emplace_back([this, fd] { serve(fd); });
  }
}

void InstantChatEngine::serve(int fd) {
  ::pthread_setname_np(::pthread_self(), std::string(kThreadName).c_str());
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string pending;
  char buffer[16384];
  for (;;) {
    const auto head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t whole = head_end + 4 + content_length(std::string_view(pending).substr(0, head_end));
      if (pending.size() >= whole) {
        const bool get = pending.starts_with("GET");
        pending.erase(0, whole);
        if (!send_all(fd, get ? std::string_view("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                 "Content-Length: 15\r\n\r\n{\"status\":\"ok\"}")
                              : std::string_view(reply_))) {
          break;
        }
        continue;
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace zv::bench
