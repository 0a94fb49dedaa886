// Model-file download throughput on loopback into a partial file and into place, with the SHA-256 computed on
// the way: what bounds it should be the digest and the disk, not copies or small reads in our code. The sender
// is the bench's own (a body held in memory, written in large blocks), so the figure is the receiving side's;
// the stand-in hub of the tests, with its small writes, is measured beside it for comparison.
//
//   taskset -c 6,7 build/bench_provision_download
// Arguments: file size in MiB, digest on/off, destination (0: the disk under the temporary directory, 1: /dev/shm).
// On a loaded machine the wall-clock rate says more about the neighbours than about this code, so the CPU the
// receiving side spends (every thread of the process except the sender's) is reported too, as seconds per GiB:
// "recv_cpu" is what the receiving side needs in all, "transfer_thread_cpu" what the transfer's own thread
// needs (the digest runs beside it on a thread of its own).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "llama_provision/hub_transfer.hpp"
#include "support/stand_in_hub.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string test_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  return body;
}

// A loopback HTTP server answering every request with 200 and one body held in memory, sent in 4 MiB writes;
// one thread per connection, which ends when the client closes it.
class FastSender {
 public:
  explicit FastSender(std::string body) : body_(std::move(body)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FastSender() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (auto& t : connections_) t.join();
  }
  FastSender(const FastSender&) = delete;
  FastSender& operator=(const FastSender&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/org/m/resolve/main/m.gguf"; }
  // CPU seconds the connection threads have spent so far (counted when each body is sent).
  double cpu_seconds() const { return static_cast<double>(cpu_ns_.load()) / 1e9; }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string request;
    char buffer[4096];
    while (true) {
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          ::close(fd);
          return;
        }
        request.append(buffer, static_cast<std::size_t>(got));
      }
      request.erase(0, request.find("\r\n\r\n") + 4);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nETag: \"bench\"\r\n\r\n";
      const auto before = thread_cpu_ns();
      const bool sent = send_all(fd, head.data(), head.size()) && send_all(fd, body_.data(), body_.size());
      cpu_ns_ += thread_cpu_ns() - before;
      if (!sent) break;
    }
    ::close(fd);
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    constexpr std::size_t kBlock = 4 << 20;
    while (size > 0) {
      const ssize_t put = ::send(fd, data, std::min(size, kBlock), MSG_NOSIGNAL);
      if (put <= 0) return false;
      data += put;
      size -= static_cast<std::size_t>(put);
    }
    return true;
  }

  static std::uint64_t thread_cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
  }

  std::string body_;
  std::atomic<std::uint64_t> cpu_ns_{0};
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `sender_cpu` reads the sender's CPU seconds so far (none: the sender is not counted apart).
template <class SenderCpu>
void run_downloads(benchmark::State& state, const std::string& url, std::size_t size, bool digest, const fs::path& dest,
                   SenderCpu sender_cpu) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  zv::llama_provision::TransferSettings settings{.compute_sha256 = digest};
  const double process_before = process_cpu_seconds();
  const double sender_before = sender_cpu();
  double own_thread = 0;
  for (auto _ : state) {
    fs::remove(dest);
    const double thread_before = thread_cpu_seconds();
    auto out = zv::llama_provision::download_one_file(url, dest, cancel, {}, settings);
    own_thread += thread_cpu_seconds() - thread_before;
    if (!out) state.SkipWithError(out.error().c_str());
  }
  const double gib = static_cast<double>(state.iterations()) * static_cast<double>(size) / (1u << 30);
  const double receiving = process_cpu_seconds() - process_before - (sender_cpu() - sender_before);
  fs::remove(dest);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  state.counters["recv_cpu_s_per_GiB"] = receiving / gib;
  state.counters["transfer_thread_cpu_s_per_GiB"] = own_thread / gib;
}

fs::path destination_dir(const zv::testing::TempDir& dir, std::int64_t where) {
  if (where == 0) return dir.path;
  auto shm = fs::path("/dev/shm") / dir.path.filename();
  fs::create_directories(shm);
  return shm;
}

void BM_DownloadFastSender(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  FastSender sender(test_body(size));
  zv::testing::TempDir dir;
  const auto where = destination_dir(dir, state.range(2));
  run_downloads(state, sender.url(), size, state.range(1) != 0, where / "m.gguf", [&] { return sender.cpu_seconds(); });
  if (where != dir.path) fs::remove_all(where);
}
BENCHMARK(BM_DownloadFastSender)
    ->ArgNames({"MiB", "digest", "shm"})
    ->Args({512, 1, 0})
    ->Args({512, 0, 0})
    ->Args({512, 1, 1})
    ->Args({512, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DownloadStandInHub(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  zv::testing::StandInHub hub;
  hub.put_file("/org/m/resolve/main/m.gguf", test_body(size));
  zv::testing::TempDir dir;
  // The hub's own threads are counted with the receiving side here.
  run_downloads(state, hub.base_url() + "/org/m/resolve/main/m.gguf", size, state.range(1) != 0, dir.path / "m.gguf",
                [] { return 0.0; });
}
BENCHMARK(BM_DownloadStandInHub)
    ->ArgNames({"MiB", "digest"})
    ->Args({512, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
