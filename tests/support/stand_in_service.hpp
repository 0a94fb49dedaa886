#pragma once
// A loopback HTTP service of our own, served by the gateway's HTTP server on a thread of its own: it stands in
// for the outside services the gateway calls (the update service, the feedback service). Each (method, path) is
// answered by the handler a test gives, which may stream its body in pieces or wait; every request is recorded
// with its body. A path without a handler gets 404.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/http_server.hpp"

namespace zv::testing {

struct ServiceRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names, the first value of each
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using ServiceHandler = std::function<boost::asio::awaitable<http::Response>(const ServiceRequest&)>;

class StandInService {
 public:
  StandInService();  // listens on 127.0.0.1, an ephemeral port
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Replaces the handler of (method, path); the target's query is not part of the path.
  void on(const std::string& method, const std::string& path, ServiceHandler handler);
  // A fixed answer.
  void reply(const std::string& method, const std::string& path, http::Response response);

  std::vector<ServiceRequest> requests() const;
  std::vector<ServiceRequest> requests_for(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing
