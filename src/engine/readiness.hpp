#pragma once
// Waiting for a freshly spawned engine to answer its health endpoint while watching for an early exit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/child_process.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::engine {

struct ReadinessTiming {
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(150);
  std::chrono::nanoseconds limit = std::chrono::seconds(180);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
  std::string path = "/health";  // the endpoint whose 2xx means ready
  std::string bearer_key;        // the launch's key, sent with every probe when the endpoint needs it
};

// Success on the first 2xx from "http://127.0.0.1:{port}{timing.path}". Fails with "the process exited with {} before
// becoming healthy — real stderr: {}" when the child exits first, and with "no healthy response from {} within
// {}s" at the limit. Pauses between probes run on `clock`.
boost::asio::awaitable<Status> wait_until_healthy(DrainedChild& child, std::uint16_t port,
                                                  std::shared_ptr<const Clock> clock, ReadinessTiming timing = {});

}  // namespace zv::engine
