#pragma once
// A stand-in engine on loopback and what a compaction needs to reach it: the link, a backend pointing at it, a
// manual clock, and a way to run one compaction coroutine to its end.

#include <memory>
#include <string>
#include <thread>

#include "compaction/engine_link.hpp"
#include "context/compaction_services.hpp"
#include "engine/engine_client.hpp"
#include "json/json.hpp"
#include "protocol/anthropic_request.hpp"
#include "support/stand_in_engine.hpp"
#include "support/test_context.hpp"
#include "util/clock.hpp"

namespace zv::testing {

inline const std::string kJsonReply = "@@content-type application/json\n";

// A chat-completions reply whose message content is `summary`.
inline std::string summary_reply(const std::string& summary) {
  json::Value body = {{"choices", json::Value::array({{{"message", {{"content", summary}, {"role", "assistant"}}}}})}};
  return kJsonReply + json::dump(body);
}

inline std::string count_reply(std::uint64_t tokens) {
  return kJsonReply + R"({"input_tokens":)" + std::to_string(tokens) + "}";
}

struct CompactionHarness {
  StandInEngine engine;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  compaction::EngineLink link{std::make_shared<engine::EngineClient>(), clock};
  context::CompactionBackend backend;

  CompactionHarness() {
    backend.base_address = "127.0.0.1:" + std::to_string(engine.port());
    backend.model = "tiny";
    backend.api_key = "launch-key";
  }

  std::vector<RecordedRequest> posts() const {
    std::vector<RecordedRequest> out;
    for (auto& r : engine.requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
};

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs one coroutine to its end; its result need not be default-constructible.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return std::move(*run_to_end(as_optional(std::move(task))));
}

inline boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

inline void run(boost::asio::awaitable<void> task) { (void)run_to_end(finished(std::move(task))); }

inline protocol::AnthropicMessage text_message(std::string role, std::string text) {
  return protocol::AnthropicMessage{std::move(role), json::Value(std::move(text))};
}

}  // namespace zv::testing
