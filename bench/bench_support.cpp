/*
 * Builds a synthetic tool-use conversation as JSON text and reads resource usage through
 * getrusage. The conversation is assembled as a json::Value tree and serialized once at the end.
 * Both usage readers share one helper and return running totals, so a cost is the difference
 * between two readings.
 */
#include "bench_support.hpp"

#include <sys/resource.h>

#include "json/json.hpp"

namespace zv::bench {

std::string coding_session_body(const std::string& model, int turns) {
  json::Value messages = json::Value::array();
  messages.push_back({{"role", "user"}, {"content", "fix the bug"}});
  // With 100 turns this text alone is 1,030,000 bytes; the JSON around it brings the body to about
  // 1 MiB.
  const std::string result(10300, 'x');
  for (int i = 0; i < turns; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    messages.push_back({{"role", "assistant"},
                        {"content", json::Value::array({{{"type", "tool_use"},
                                                         {"id", id},
                                                         {"name", "Read"},
                                                         {"input", {{"path", "src/file" + std::to_string(i)}}}}})}});
    messages.push_back(
        {{"role", "user"},
         {"content", json::Value::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}}})}});
  }
  json::Value body{{"model", model},
                   {"max_tokens", 1},
                   {"messages", messages},
                   {"tools", json::Value::array({{{"name", "Read"}, {"input_schema", {{"type", "object"}}}}})}};
  return json::dump(body);
}

namespace {

Usage usage(int who) {
  rusage u{};
  getrusage(who, &u);
  return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
          static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}

}  // namespace

Usage process_usage() { return usage(RUSAGE_SELF); }
// RUSAGE_THREAD is Linux-specific; both readings of a difference must come from the same thread.
Usage thread_usage() { return usage(RUSAGE_THREAD); }

}  // namespace zv::bench
