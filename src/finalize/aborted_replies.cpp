/*
 * Builds complete but empty replies for three client protocols, so that a client whose request was
 * aborted early still gets something its parser can finish. aborted_before_response_reply picks
 * the builder by protocol and by the stream flag. Each whole-body builder has a streaming
 * counterpart that tells the same result as a short event sequence, from the opening event to the
 * terminal one. The builders share no state: each call makes fresh ids and returns a finished
 * value.
 */
#include "finalize/aborted_replies.hpp"

#include <fmt/format.h>

#include "json/json.hpp"
#include "openai/openai_chat.hpp"
#include "protocol/content.hpp"

namespace zv::finalize {

namespace {

// The blank line at the end is what closes a server-sent event. Callers pass a name equal to the
// "type" inside the data, since Anthropic clients may go by either.
std::string named_event(std::string_view name, const json::Value& data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, json::dump(data));
}

// Takes ready text and not a JSON value, because the "[DONE]" marker has to go out as it is,
// without JSON quotes.
std::string data_event(std::string_view payload) { return fmt::format("data: {}\n\n", payload); }

// The key names are parameters because the protocols differ: Chat Completions counts prompt_tokens
// and completion_tokens, the other two input_tokens and output_tokens. The Anthropic callers pass
// false, as that form has no total.
json::Value zero_usage(bool with_total, std::string_view in, std::string_view out) {
  json::Value usage = json::Value::object();
  usage[std::string(in)] = 0;
  usage[std::string(out)] = 0;
  if (with_total) usage["total_tokens"] = 0;
  return usage;
}

}  // namespace

// The content holds one empty text block and not an empty array, so a client that reads the first
// block finds one. The "max_tokens" stop reason marks the reply as cut short and not as a finished
// turn.
json::Value aborted_before_response_json(std::string_view model) {
  return json::Value{{"content", json::Value::array({json::Value{{"text", ""}, {"type", "text"}}})},
                     {"id", protocol::new_prefixed_id("msg_")},
                     {"model", model},
                     {"role", "assistant"},
                     {"stop_reason", "max_tokens"},
                     {"stop_sequence", nullptr},
                     {"type", "message"},
                     {"usage", zero_usage(false, "input_tokens", "output_tokens")}};
}

json::Value aborted_before_response_openai_json(std::string_view model) {
  json::Value message{{"content", ""}, {"role", "assistant"}};
  // "length" is the Chat Completions counterpart of Anthropic's "max_tokens".
  json::Value choice{{"finish_reason", "length"}, {"index", 0}, {"message", std::move(message)}};
  return json::Value{{"choices", json::Value::array({std::move(choice)})},
                     {"created", openai::unix_seconds_now()},
                     {"id", protocol::new_prefixed_id("chatcmpl-")},
                     {"model", model},
                     {"object", "chat.completion"},
                     {"usage", zero_usage(true, "completion_tokens", "prompt_tokens")}};
}

// The Responses form has no finish reason; the early end is told by the status "incomplete"
// together with incomplete_details.
json::Value aborted_before_response_openai_responses_json(std::string_view model) {
  return json::Value{{"created_at", openai::unix_seconds_now()},
                     {"id", protocol::new_prefixed_id("resp_")},
                     {"incomplete_details", json::Value{{"reason", "aborted before any content"}}},
                     {"model", model},
                     {"object", "response"},
                     {"output", json::Value::array()},
                     {"status", "incomplete"},
                     {"usage", zero_usage(true, "input_tokens", "output_tokens")}};
}

// The order of events is fixed by the protocol: the message opens, its block opens and closes, the
// delta brings the stop reason, and message_stop ends the stream.
std::string aborted_before_response_sse(std::string_view model) {
  const std::string id = protocol::new_prefixed_id("msg_");
  // The opening message has empty content and a null stop reason, because the block and the reason
  // follow in later events.
  json::Value message{{"content", json::Value::array()},
                      {"id", id},
                      {"model", model},
                      {"role", "assistant"},
                      {"stop_reason", nullptr},
                      {"stop_sequence", nullptr},
                      {"type", "message"},
                      {"usage", zero_usage(false, "input_tokens", "output_tokens")}};
  std::string out =
      named_event("message_start", json::Value{{"message", std::move(message)}, {"type", "message_start"}});
  // The block is opened and closed with no delta between, which leaves the client with the same
  // single empty text block as the whole-body form.
  out += named_event("content_block_start", json::Value{{"content_block", json::Value{{"text", ""}, {"type", "text"}}},
                                                        {"index", 0},
                                                        {"type", "content_block_start"}});
  out += named_event("content_block_stop", json::Value{{"index", 0}, {"type", "content_block_stop"}});
  out += named_event("message_delta",
                     json::Value{{"delta", json::Value{{"stop_reason", "max_tokens"}, {"stop_sequence", nullptr}}},
                                 {"type", "message_delta"},
                                 {"usage", json::Value{{"output_tokens", 0}}}});
  out += named_event("message_stop", json::Value{{"type", "message_stop"}});
  return out;
}

std::string aborted_before_response_openai_sse(std::string_view model) {
  // The id and the time are taken once and reused by both chunks, since clients tie the chunks of
  // one completion together by its id.
  const std::string id = protocol::new_prefixed_id("chatcmpl-");
  const std::uint64_t created = openai::unix_seconds_now();
  auto chunk = [&](json::Value choice) {
    return json::Value{{"choices", json::Value::array({std::move(choice)})},
                       {"created", created},
                       {"id", id},
                       {"model", model},
                       {"object", "chat.completion.chunk"}};
  };
  // The first chunk gives the role with a null finish_reason. The second has an empty delta and
  // the reason "length", so a client adding up deltas ends with an empty assistant message.
  std::string out = data_event(json::dump(chunk(json::Value{
      {"delta", json::Value{{"content", ""}, {"role", "assistant"}}}, {"finish_reason", nullptr}, {"index", 0}})));
  out += data_event(
      json::dump(chunk(json::Value{{"delta", json::Value::object()}, {"finish_reason", "length"}, {"index", 0}})));
  // Chat Completions clients read until this marker, so it has to come last.
  out += data_event("[DONE]");
  return out;
}

std::string aborted_before_response_openai_responses_sse(std::string_view model) {
  const std::string response_id = protocol::new_prefixed_id("resp_");
  // The message item has an id of its own, apart from the response's. It is made once so that the
  // "added" and "done" events name the same item.
  const std::string message_id = protocol::new_prefixed_id("msg_");
  // Both item events differ only in their status: "in_progress" when the item is added,
  // "incomplete" when it is closed.
  auto item = [&](std::string_view status) {
    return json::Value{{"content", json::Value::array()},
                       {"id", message_id},
                       {"role", "assistant"},
                       {"status", status},
                       {"type", "message"}};
  };
  std::string out = data_event(json::dump(json::Value{{"response", json::Value{{"id", response_id},
                                                                               {"model", model},
                                                                               {"object", "response"},
                                                                               {"output", json::Value::array()},
                                                                               {"status", "in_progress"}}},
                                                      {"type", "response.created"}}));
  out += data_event(json::dump(
      json::Value{{"item", item("in_progress")}, {"output_index", 0}, {"type", "response.output_item.added"}}));
  out += data_event(json::dump(
      json::Value{{"item", item("incomplete")}, {"output_index", 0}, {"type", "response.output_item.done"}}));
  // The terminal event is response.incomplete and repeats the response id of the opening event.
  // Usage appears only here, as the opening event carries none.
  out += data_event(json::dump(json::Value{
      {"response", json::Value{{"id", response_id},
                               {"incomplete_details", json::Value{{"reason", "aborted before any content"}}},
                               {"model", model},
                               {"object", "response"},
                               {"output", json::Value::array()},
                               {"status", "incomplete"},
                               {"usage", zero_usage(true, "input_tokens", "output_tokens")}}},
      {"type", "response.incomplete"}}));
  return out;
}

namespace {

// The body is already the whole stream, so it goes out as an ordinary finite response. The content
// type makes clients parse it as events, and "no-cache" keeps a cache from reusing it without
// asking again.
http::Response event_stream(std::string body) {
  http::Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  r.body = std::move(body);
  return r;
}

}  // namespace

// The status is 200 in every branch, so the client learns of the abort from the stop reason or
// status inside the body and not from an HTTP error.
http::Response aborted_before_response_reply(const engine::AbortedBeforeResponse& aborted,
                                             protocol::ClientProtocol protocol) {
  switch (protocol) {
    case protocol::ClientProtocol::Anthropic:
      return aborted.stream ? event_stream(aborted_before_response_sse(aborted.model))
                            : http::Response::json(200, json::dump(aborted_before_response_json(aborted.model)));
    case protocol::ClientProtocol::OpenAiChat:
      return aborted.stream ? event_stream(aborted_before_response_openai_sse(aborted.model))
                            : http::Response::json(200, json::dump(aborted_before_response_openai_json(aborted.model)));
    // This case leaves the switch for the return below it, so the function ends in a return on
    // every path. With no default case, a compiler can warn when a new protocol isn't handled.
    case protocol::ClientProtocol::OpenAiResponses: break;
  }
  return aborted.stream
             ? event_stream(aborted_before_response_openai_responses_sse(aborted.model))
             : http::Response::json(200, json::dump(aborted_before_response_openai_responses_json(aborted.model)));
}

}  // namespace zv::finalize
