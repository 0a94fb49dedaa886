#pragma once
// The answer to a Responses request that continues what the server would have stored: an earlier response
// (`previous_response_id`) or a conversation (`conversation`). The gateway stores neither, and such a request
// carries only its newest items: served, the model would answer them without the turns and tool calls before them,
// and the client would take that answer for the right one. Refused instead, the official SDKs raise at once.

#include <optional>

#include "json/json.hpp"
#include "openai/openai_responses.hpp"

namespace zv::openai {

// The 400 body for a request that carries `previous_response_id` or `conversation` (checked in that order; one
// refusal names the first found): the OpenAI error form, "invalid_request_error", `param` naming the member, and a
// message saying that the gateway keeps none and that the whole conversation goes in `input`. None for a request
// that carries neither.
std::optional<json::Value> chained_response_refusal(const OpenAiResponsesRequest& request);

}  // namespace zv::openai
