#pragma once
// A small blocking HTTP/1.1 client for tests: one request on a fresh loopback connection.

#include <map>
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

}  // namespace zv::testing
