#pragma once
// The "x-zorvane-reasoning-effort" header of a dispatched reply, and the Live Log notes it leaves once per
// (alias, requested, applied): a level the client sent that the gateway does not know, and a request the
// model's setting capped.

#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "context/engine_id.hpp"
#include "http/http_server.hpp"
#include "prompt/engine_body.hpp"

namespace zv::log {
class LogStore;
}

namespace zv::finalize {

inline constexpr std::string_view kReasoningEffortHeader = "x-zorvane-reasoning-effort";

class ReasoningEffortHeader {
 public:
  http::Response attach(http::Response response, log::LogStore& log, context::EngineId engine,
                        const std::string& claude_alias, const prompt::ResolvedReasoningEffort& effort);

 private:
  void log_once(log::LogStore& log, context::EngineId engine, const std::string& claude_alias, const std::string& first,
                const std::string& second, std::string message);

  std::mutex mutex_;
  std::set<std::tuple<std::string, std::string, std::string>> logged_;
};

// Visible characters only: no byte 0-8, 10-31 or 127.
bool is_visible_header_value(std::string_view value);

}  // namespace zv::finalize
