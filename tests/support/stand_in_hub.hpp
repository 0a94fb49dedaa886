#pragma once
// A model hub of our own on loopback: it serves files at "/<repo>/resolve/main/<file>" (and any other path
// given) to GET and HEAD with real Range and If-Range handling (206 with Content-Range, 416 past the end, the
// whole file when the validator changed), an ETag per file, and scripted faults for the next GETs of a path:
// a status answer, a body cut after some bytes, a body that stalls, a range ignored, a range answered from the
// wrong offset. Every request is recorded with its headers. One connection per request.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::testing {

struct HubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HubFault {
  enum class Kind { status, cut_after, stall_after, ignore_range, wrong_range_start } kind = Kind::status;
  int status = 500;
  std::uint64_t bytes = 0;  // cut_after, stall_after: body bytes sent first
};

class StandInHub {
 public:
  StandInHub();  // listens on 127.0.0.1, an ephemeral port
  ~StandInHub();
  StandInHub(const StandInHub&) = delete;
  StandInHub& operator=(const StandInHub&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Serves `bytes` at `path` with the given ETag (empty: none, and no Last-Modified either).
  void put_file(const std::string& path, std::string bytes, std::string etag = "\"v1\"");
  // The "Content-Type" of the path's answers (none by default).
  void set_content_type(const std::string& path, std::string type);
  // The HEAD answer's "x-linked-size" for the path (none: the header is left out).
  void set_linked_size(const std::string& path, std::optional<std::string> value);
  // Faults for the next GETs of the path, one per request, in order.
  void push_fault(const std::string& path, HubFault fault);

  std::vector<HubRequest> requests() const;
  std::vector<HubRequest> requests_for(const std::string& path, const std::string& method = "GET") const;
  // Lets every stalled body end (the connection is then closed without the rest).
  void release_stalls();
  // Bytes of bodies written so far, all requests together.
  std::uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }
  // Blocks until `n` bodies have stalled, at most `timeout_ms`; true when they did.
  bool wait_for_stalls(int n, int timeout_ms) const;

 private:
  struct File {
    std::shared_ptr<const std::string> bytes;  // shared, so a request never copies a large file
    std::string etag;
    std::optional<std::string> linked_size;
    std::string content_type;
  };
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> release_{false};
  std::atomic<int> stalls_{0};
  std::atomic<std::uint64_t> body_bytes_sent_{0};
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::map<std::string, std::deque<HubFault>> faults_;
  std::vector<HubRequest> requests_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace zv::testing
