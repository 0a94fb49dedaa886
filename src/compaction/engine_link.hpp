#pragma once
// How compaction reaches the engine that serves a request: the loopback client and the clock every time limit
// reads, and one JSON POST whose whole reply (head and body) must arrive within a time limit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "context/compaction_services.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::engine {
class EngineClient;
}

namespace zv::compaction {

struct EngineLink {
  std::shared_ptr<engine::EngineClient> client;
  std::shared_ptr<const Clock> clock;
};

struct EngineAnswer {
  unsigned status = 0;
  std::string body;
};

// The port of a backend's "host:port" address; none when it carries no valid port.
std::optional<std::uint16_t> backend_port(const context::CompactionBackend& backend);

// POSTs `body` to `target` at the backend with its per-launch key and reads the whole reply; the error is the
// transport's words, or "timed out after {}" when `limit` passed first.
boost::asio::awaitable<Result<EngineAnswer>> post_json_within(const EngineLink& link,
                                                              const context::CompactionBackend& backend,
                                                              std::string target, std::string body,
                                                              std::chrono::nanoseconds limit);

// "500 Internal Server Error": the status with its standard reason phrase.
std::string status_with_reason(unsigned status);

}  // namespace zv::compaction
