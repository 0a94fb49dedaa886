/*
 * Turns a prompt into a summary through one non-streaming chat completion on a local engine. The
 * summarize coroutine runs its stages in order: measure the prompt, resolve the port, derive the
 * time limits, post, read the body, extract the text. A stage that fails ends it early with a
 * failure Result whose text gives the reason. Head and body draw on one ceiling, counted from just
 * before the post, so the measuring stage does not use it up. The prompt builders and text helpers
 * keep no state.
 */
#include "compaction/summariser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "admission/progress_timeout.hpp"
#include "compaction/engine_token_count.hpp"
#include "engine/engine_client.hpp"
#include "protocol/content.hpp"

namespace zv::compaction {

namespace asio = boost::asio;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

constexpr std::uint64_t kSummaryMaxTokens = 512;
constexpr std::uint64_t kSummarySeed = 20260803;
constexpr std::size_t kErrorBodyChars = 500;

// The first `limit` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so a character is counted at its first
    // byte. The cut falls on the first byte of the character after the limit and never splits one:
    // "aéb" is four bytes, and with limit 2 the loop stops at i = 3 and keeps "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == limit) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::string error_body_text(const std::string& body) {
  // The limit is in characters, not bytes: a body of exactly 500 passes whole, while one of 501
  // loses its last character and gains the marker.
  if (char_count(body) <= kErrorBodyChars) return body;
  return std::string(first_chars(body, kErrorBodyChars)) + "...(truncated)";
}

asio::awaitable<std::optional<Result<engine::EngineHead>>> post_head(std::shared_ptr<engine::EngineClient> client,
                                                                     engine::EngineCall call) {
  auto posting = client->post(std::move(call));
  co_return co_await std::move(posting);
}

// The body is read through a reference, so the shared pointer held as a coroutine parameter keeps
// it alive until the read ends.
asio::awaitable<std::optional<Result<std::string>>> read_body(std::shared_ptr<stream::EngineBody> body) {
  auto reading = engine::read_whole_body(*body);
  co_return co_await std::move(reading);
}

Result<std::string> summary_from_reply(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(fmt::format("compaction response wasn't valid JSON: {}", parsed.error()));
  const json::Value& reply = *parsed;
  if (reply.is_object()) {
    auto choices = reply.find("choices");
    // Every level is checked for its type before the next lookup, so an empty array or a reply of
    // another shape falls through to the failure at the end. Only the first choice is read.
    if (choices != reply.end() && choices->is_array() && !choices->empty()) {
      const json::Value& first = (*choices)[0];
      if (first.is_object()) {
        auto message = first.find("message");
        if (message != first.end() && message->is_object()) {
          auto content = message->find("content");
          if (content != message->end()) return protocol::content_value_to_text(&*content);
        }
      }
    }
  }
  return fail("compaction response was missing choices[0].message.content");
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return chars;
}

bool is_blank(std::string_view text) {
  // Empty text is blank because all_of over nothing is true. Only these six ASCII characters count
  // as white space, so a no-break space makes the text non-blank.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

// Only the literal is parsed for placeholders, so braces inside the excerpt reach the prompt
// unchanged. The other prompt builders depend on this too.
std::string first_pass_prompt(std::string_view excerpt) {
  return fmt::format(
      "Summarize the key facts, decisions, and context from this conversation excerpt in one short paragraph \u2014 "
      "preserve anything a continuation would actually need to know:\n\n{}",
      excerpt);
}

std::string incremental_prompt(std::string_view prior_summary, std::string_view new_messages) {
  return fmt::format(
      "Here is a running summary of an ongoing conversation, followed by new messages that happened since. Produce an "
      "UPDATED summary that folds the new messages into the running summary so the conversation can be continued "
      "without the original messages. Preserve concrete facts, decisions, file paths, code changes, and open tasks "
      "from BOTH the prior summary and the new messages. Be concise but do not drop anything actionable.\n\n"
      "[PRIOR SUMMARY]\n{}\n\n[NEW MESSAGES SINCE]\n{}",
      prior_summary, new_messages);
}

std::string generic_prompt(std::string_view text) {
  return fmt::format(
      "Summarize the key facts and content of the following in one short paragraph, preserving anything a "
      "continuation would actually need to know:\n\n{}",
      text);
}

// The position is printed as given, so callers count from 1 to get "part 1 of 3".
std::string chunk_prompt(std::size_t position, std::size_t count, std::string_view chunk) {
  return fmt::format(
      "This is part {} of {} of a single large document. Summarize THIS PART's key facts and content in one short "
      "paragraph, preserving anything a continuation would actually need to know. Do not speculate about the other "
      "parts.\n\n{}",
      position, count, chunk);
}

json::Value summary_request_body(const context::CompactionBackend& backend, const std::string& prompt) {
  json::Value body = json::Value::object();
  if (backend.id_slot) body["id_slot"] = static_cast<std::uint64_t>(*backend.id_slot);
  body["max_tokens"] = kSummaryMaxTokens;
  json::Value message = json::Value::object();
  message["content"] = prompt;
  message["role"] = "user";
  body["messages"] = json::Value::array({std::move(message)});
  body["model"] = backend.model;
  // A constant seed together with temperature 0 takes the randomness out of sampling, so repeating
  // a prompt tends to repeat its summary.
  body["seed"] = kSummarySeed;
  body["stream"] = false;
  body["temperature"] = std::uint64_t{0};
  return body;
}

SummaryTimeouts summary_timeouts(const context::CompactionBackend& backend, const settings::GuardSettings& settings) {
  const nanoseconds stall = seconds(settings.inference_chat_stall_secs);
  const nanoseconds calibrated =
      backend.timeout ? std::chrono::duration_cast<nanoseconds>(*backend.timeout) : nanoseconds::zero();
  // The step is never below the stall limit and the ceiling never below the step. With a stall of
  // 120 s and a backend timeout of 60 s both become 120 s; with a timeout of 300 s both become 300
  // s. Without a backend timeout, an internal limit of 90 s and a chat limit of 600 s give a step
  // of 120 s and a ceiling of 600 s.
  const nanoseconds step = std::max(stall, backend.timeout ? calibrated : seconds(settings.internal_call_overall_secs));
  const nanoseconds ceiling =
      std::max(step, backend.timeout ? calibrated : nanoseconds(seconds(settings.inference_chat_overall_secs)));
  return {step, ceiling};
}

asio::awaitable<Result<std::string>> summarize(const EngineLink& link, const context::CompactionBackend& backend,
                                               const settings::GuardSettings& settings, std::string prompt,
                                               std::string label, std::uint64_t window) {
  EngineCountBudget budget(*link.clock);
  if (window != 0) {
    // Refusing a window equal to the reserve as well keeps the unsigned subtraction below from
    // wrapping and leaves at least one usable token.
    if (window <= kSummaryReserveTokens) {
      co_return fail(
          fmt::format("this model's {}-token window leaves no room to summarise anything once output and "
                      "prompt overhead are reserved",
                      window));
    }
    const std::uint64_t usable = window - kSummaryReserveTokens;
    auto counting = engine_count_text(link, backend, prompt, budget);
    // A window of 4096 leaves 2560 usable tokens; a prompt of exactly 2560 is sent and one of 2561
    // is refused. When no count comes back, the prompt is sent unchecked.
    if (auto count = co_await std::move(counting); count && *count > usable) {
      co_return fail(fmt::format(
          "the summariser prompt is {} tokens (engine-measured) against a {}-token window with {} usable \u2014 it "
          "was not sent, because it could not have fitted. Large content is supposed to be chunked first (see "
          "`summarise_text_in_chunks`); reaching this means a caller skipped that.",
          *count, window, usable));
    }
  }
  auto port = backend_port(backend);
  if (!port) {
    co_return fail(fmt::format("couldn't reach the local server for compaction: no valid engine address in \"{}\"",
                               backend.base_address));
  }
  const SummaryTimeouts limits = summary_timeouts(backend, settings);
  engine::EngineCall call{*port, "/v1/chat/completions", json::dump(summary_request_body(backend, prompt)),
                          backend.api_key, false};
  const auto started = link.clock->now_monotonic();
  auto waiting = admission::progress_aware_timeout<std::optional<Result<engine::EngineHead>>>(
      link.clock, post_head(link.client, std::move(call)), limits.step, limits.ceiling, backend.witness, label);
  auto head_outcome = co_await std::move(waiting);
  if (auto* failure = std::get_if<1>(&head_outcome)) co_return fail(std::move(*failure));
  // Index 0 holds the optional that post_head fills with its Result, so it is dereferenced here,
  // and the check that follows is about the post itself.
  auto& head = *std::get<0>(head_outcome);
  if (!head) co_return fail(fmt::format("couldn't reach the local server for compaction: {}", head.error()));

  // The body is read within what is left of the ceiling: an engine that sends its head and then stalls must not
  // hold the model's permit and the conversation's compaction lock for ever.
  const auto elapsed = link.clock->now_monotonic() - started;
  // With a ceiling of 600 s and a head that took 540 s, the body gets 60 s. Nothing left is
  // reported as the ceiling being reached, without starting a read.
  const nanoseconds left = limits.ceiling - std::chrono::duration_cast<nanoseconds>(elapsed);
  if (left <= nanoseconds::zero()) co_return fail(admission::ceiling_message(label, limits.ceiling));
  // Step and ceiling are the same remainder and no witness is passed, so the read has a single
  // limit.
  auto reading = admission::progress_aware_timeout<std::optional<Result<std::string>>>(
      link.clock, read_body(head->body), left, left, nullptr, label);
  auto body_outcome = co_await std::move(reading);
  // The message from the wait would name only the remainder, so it is replaced by one that names
  // the whole ceiling.
  if (std::holds_alternative<std::string>(body_outcome)) {
    co_return fail(admission::ceiling_message(label, limits.ceiling));
  }
  auto& body = *std::get<0>(body_outcome);
  // The status is judged before the body's own failure, so an HTTP error is still reported with
  // its code when its body could not be read.
  if (head->status < 200 || head->status > 299) {
    const std::string text =
        body ? error_body_text(body.value()) : fmt::format("<couldn't read error body: {}>", body.error());
    co_return fail(fmt::format("{} compaction call failed with HTTP {}: {}", "Local model",
                               status_with_reason(head->status), text));
  }
  if (!body) co_return fail(fmt::format("couldn't reach the local server for compaction: {}", body.error()));
  co_return summary_from_reply(body.value());
}

}  // namespace zv::compaction
