/*
 * Asks the engine how many input tokens a request would take and returns the number, or none on
 * failure. The public counts differ in how they make the body: from given messages, from the whole
 * request written straight to text, or from one text as a user message. They all end in
 * count_once, which checks the shared budget, sends the POST and reads the answer. The caller must
 * keep the budget, the link and the backend alive until the count returns.
 */
#include "compaction/engine_token_count.hpp"

#include <algorithm>

namespace zv::compaction {

namespace asio = boost::asio;

json::Value count_request_body(const std::string& model, json::Value messages,
                               const protocol::AnthropicRequest& request) {
  json::Value body = json::Value::object();
  body["messages"] = std::move(messages);
  body["model"] = model;
  if (request.system) body["system"] = *request.system;
  if (request.thinking) body["thinking"] = *request.thinking;
  if (request.tools) body["tools"] = *request.tools;
  return body;
}

// Must stay in step with count_request_body: the same members in the same byte order (content
// before role; messages, model, system, thinking, tools), so a new member has to be added to both,
// and here in its sorted place.
std::string count_request_text(const std::string& model, const protocol::AnthropicRequest& request) {
  const json::Value model_value(model);
  std::vector<std::pair<std::string_view, const json::Value*>> members{{"model", &model_value}};
  if (request.system) members.emplace_back("system", &*request.system);
  if (request.thinking) members.emplace_back("thinking", &*request.thinking);
  if (request.tools) members.emplace_back("tools", &*request.tools);
  // What surrounds content and role in one message, 21 bytes. It includes a comma for each
  // message, one more than a non-empty list writes.
  constexpr std::string_view kMessageFrame = R"({"content":,"role":},)";
  std::size_t size = std::string_view(R"({"messages":[]})").size();
  for (const auto& message : request.messages) {
    size += kMessageFrame.size() + json::dump_size(message.content) + json::escape_string(message.role).size();
  }
  // The 4 stands for the comma, two quotes and colon around the key: ,"model": takes 5 + 4 = 9
  // bytes before its value.
  for (const auto& [key, value] : members) size += key.size() + 4 + json::dump_size(*value);
  std::string out;
  out.reserve(size);
  out += R"({"messages":[)";
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i != 0) out += ',';
    out += R"({"content":)";
    json::dump_to(out, request.messages[i].content);
    out += R"(,"role":)";
    json::append_escaped_string(out, request.messages[i].role);
    out += '}';
  }
  out += ']';
  for (const auto& [key, value] : members) {
    out += ",\"";
    out += key;
    out += "\":";
    json::dump_to(out, *value);
  }
  out += '}';
  return out;
}

namespace {

std::optional<std::uint64_t> input_tokens_of(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("input_tokens");
  if (it == parsed->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

asio::awaitable<std::optional<std::uint64_t>> count_once(const EngineLink& link,
                                                         const context::CompactionBackend& backend, std::string body,
                                                         EngineCountBudget& budget) {
  if (budget.spent()) co_return std::nullopt;
  const auto now = link.clock->now_monotonic();
  // Past the deadline the rest is set to zero, so it can't go negative.
  const auto left = budget.deadline() > now ? budget.deadline() - now : std::chrono::steady_clock::duration::zero();
  // With 1 second left nothing is sent, and the budget is not marked spent. With 5 left the call
  // may take 5, and with all 30 left the cap holds it to 20.
  if (left < kCountMinimumLeft) co_return std::nullopt;
  const auto limit = std::min<std::chrono::nanoseconds>(left, kCountCallCap);
  auto posting = post_json_within(link, backend, "/v1/messages/count_tokens", std::move(body), limit);
  auto answer = co_await std::move(posting);
  if (answer && answer->status >= 200 && answer->status <= 299) {
    if (auto count = input_tokens_of(answer->body)) co_return count;
  }
  // Reached after a transport error, a timeout, a status outside 200 to 299 or a body without a
  // usable count. A good count has returned above, so later counts may use the time that remains.
  budget.spend();
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::uint64_t>> engine_count_tokens_raw(const EngineLink& link,
                                                                      const context::CompactionBackend& backend,
                                                                      json::Value messages,
                                                                      const protocol::AnthropicRequest& request,
                                                                      EngineCountBudget& budget) {
  auto counting =
      count_once(link, backend, json::dump(count_request_body(backend.model, std::move(messages), request)), budget);
  co_return co_await std::move(counting);
}

asio::awaitable<std::optional<std::uint64_t>> engine_token_count(const EngineLink& link,
                                                                 const context::CompactionBackend& backend,
                                                                 const protocol::AnthropicRequest& request,
                                                                 EngineCountBudget& budget) {
  auto counting = count_once(link, backend, count_request_text(backend.model, request), budget);
  co_return co_await std::move(counting);
}

asio::awaitable<std::optional<std::uint64_t>> engine_count_text(const EngineLink& link,
                                                                const context::CompactionBackend& backend,
                                                                const std::string& text, EngineCountBudget& budget) {
  if (!backend.engine_count_enabled) co_return std::nullopt;
  json::Value messages = json::Value::array();
  messages.push_back(json::Value{{"content", text}, {"role", "user"}});
  // A default request has no system, thinking or tools, so the body carries just the model and the
  // one message.
  const protocol::AnthropicRequest nothing_else;
  auto counting = count_once(link, backend,
                             json::dump(count_request_body(backend.model, std::move(messages), nothing_else)), budget);
  co_return co_await std::move(counting);
}

}  // namespace zv::compaction
