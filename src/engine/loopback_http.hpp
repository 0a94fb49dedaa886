#pragma once
// One GET to an engine on the loopback interface, with a time limit on the whole exchange and, when given, the
// engine's per-launch key as a bearer token.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace zv::engine {

struct LoopbackReply {
  unsigned status = 0;
  std::string body;
};

boost::asio::awaitable<Result<LoopbackReply>> loopback_get(std::uint16_t port, std::string target,
                                                           std::chrono::milliseconds timeout,
                                                           std::string bearer_key = {});

// True only for a 2xx answer to GET "/health".
boost::asio::awaitable<bool> probe_health(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace zv::engine
