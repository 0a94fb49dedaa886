#pragma once
// What the engine-road benchmarks measure the gateway against: nginx (the Debian package) as a plain keep-alive
// reverse proxy in front of the same engine, which is the floor for one extra loopback hop on this machine, a
// stand-in engine that streams a chat completion as fast as the socket takes it, and one that answers at once.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace zv::bench {

// A free loopback port at the moment of asking.
std::uint16_t free_loopback_port();

// CPU time (all threads) and context switches of another process so far, from /proc.
Usage other_process_usage(pid_t pid);
// The same for this process's threads of the given name only.
Usage named_threads_usage(std::string_view name);

// nginx (the Debian package) with one worker on a free loopback port: `http` goes into its http block, `server`
// into the one server block after its listen line. Stopped when destroyed.
class Nginx {
 public:
  Nginx(const std::filesystem::path& dir, std::string_view http, std::string_view server);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Empty when it runs.
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  // The master's and the worker's CPU and context switches so far.
  Usage usage() const;

 private:
  std::string error_;
  std::uint16_t port_ = 0;
  pid_t master_ = 0;
};

// nginx proxying 127.0.0.1:<port> to the engine's port with a pool of kept-alive upstream connections and no
// buffering of replies.
class NginxProxy : public Nginx {
 public:
  NginxProxy(const std::filesystem::path& dir, std::uint16_t engine_port);
};

// nginx serving the files under `root` as they are, each as application/json: the floor for a small JSON GET
// answered from memory.
class NginxStaticFiles : public Nginx {
 public:
  NginxStaticFiles(const std::filesystem::path& dir, const std::filesystem::path& root);
};

// Answers any GET with {"status":"ok"} and any POST with a streamed chat completion of `chunks` content chunks
// (each its own HTTP chunk, as llama-server writes them), written as fast as the client reads, then closes.
// Each connection is served on a thread of its own, whose CPU is counted apart from the rest of the process.
// With an `upstream` port, only POSTs asking for a stream are answered so: every other request is passed on to
// the engine there (a real one, which answers the health checks, "/props" and the rest as it would), and its
// reply back.
class FastStreamingEngine {
 public:
  // On 127.0.0.1:`port` (0: a free one).
  explicit FastStreamingEngine(std::size_t chunks, std::uint16_t port = 0,
                               std::optional<std::uint16_t> upstream = std::nullopt);
  ~FastStreamingEngine();
  FastStreamingEngine(const FastStreamingEngine&) = delete;
  FastStreamingEngine& operator=(const FastStreamingEngine&) = delete;

  std::uint16_t port() const { return port_; }
  // Stops accepting and waits for the connections in hand to end.
  void stop();
  // The CPU seconds spent by the threads that served connections (finished ones).
  double serving_cpu_seconds() const;

 private:
  void accept_loop();
  void serve(int fd);
  void pass_on(int fd, const std::string& request) const;

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::optional<std::uint16_t> upstream_;
  std::string reply_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> serving_cpu_us_{0};
  std::thread acceptor_;
};

// Answers every POST at once with the same small non-streamed chat completion, on kept-alive connections, each
// served by a thread named kThreadName: an engine that costs no time, so that what a hop in front of it spends
// per request is measured back to back, without an engine's work between requests.
class InstantChatEngine {
 public:
  static constexpr std::string_view kThreadName = "zv-instant-eng";

  InstantChatEngine();
  ~InstantChatEngine();
  InstantChatEngine(const InstantChatEngine&) = delete;
  InstantChatEngine& operator=(const InstantChatEngine&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> served_;
  std::thread acceptor_;
};

}  // namespace zv::bench
