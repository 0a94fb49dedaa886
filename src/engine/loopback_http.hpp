#pragma once
// One GET to an engine on the loopback interface, with a time limit on the whole exchange and, when given, the
// engine's per-launch key as a bearer token.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace zv::engine {

struct LoopbackReply {
  unsigned status = 0;
  std::string body;
};

// The outcome of a loopback call that tells a time-out from other transport failures.
struct LoopbackOutcome {
  std::optional<LoopbackReply> reply;
  bool timed_out = false;
  std::string error;  // the transport's words when there is no reply
};

// POSTs a JSON body.
boost::asio::awaitable<LoopbackOutcome> loopback_post_json(std::uint16_t port, std::string target, std::string body,
                                                           std::chrono::milliseconds timeout,
                                                           std::string bearer_key = {});

boost::asio::awaitable<Result<LoopbackReply>> loopback_get(std::uint16_t port, std::string target,
                                                           std::chrono::milliseconds timeout,
                                                           std::string bearer_key = {});

// True only for a 2xx answer to GET `path` ("/health" unless told).
boost::asio::awaitable<bool> probe_health(std::uint16_t port, std::chrono::milliseconds timeout,
                                          std::string path = "/health", std::string bearer_key = {});

}  // namespace zv::engine
