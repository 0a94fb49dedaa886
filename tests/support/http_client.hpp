#pragma once
// A small blocking HTTP/1.1 client for tests: one request on a fresh loopback connection, or requests one after
// another on a kept-alive one.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zv::testing {

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection to 127.0.0.1:port. A "host" entry in `headers` replaces the default Host
// header; the value "<none>" sends no Host header at all.
Reply send_request(unsigned short port, const std::string& method, const std::string& target,
                   const Headers& headers = {}, const std::string& body = {});

// One loopback connection that carries request after request, each reply read to its end as an HTTP client reads
// it (a chunked body to its last chunk).
class KeptConnection {
 public:
  explicit KeptConnection(unsigned short port);
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // A JSON POST with the gateway key; `close` asks the server to close the connection after its reply. A
  // connection that fails before the whole reply arrived gives status 0 and the error as the body.
  Reply post(const std::string& path, const std::string& key, const std::string& body, bool close = false);
  // Whether the server has closed the connection (a read meets its end); waits for a byte otherwise.
  bool closed_by_server();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing
