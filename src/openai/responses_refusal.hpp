#pragma once
// The answer to a Responses request that the gateway cannot serve as sent. One that refers to what the server would
// have stored (an earlier response by `previous_response_id`, a conversation by `conversation`, a prompt by `prompt`,
// an item by an `item_reference` in `input`) carries only its newest items or leaves out what it names: the gateway
// stores none of these, and served, the model would answer without the turns, tool calls or instructions held there,
// and the client would take that answer for the right one. One whose input holds an item of a kind the gateway does
// not read would reach the engine without that item. Refused instead, the official SDKs raise at once.

#include <optional>

#include "json/json.hpp"
#include "openai/openai_responses.hpp"

namespace zv::openai {

// The 400 body for such a request, in the OpenAI error form with "invalid_request_error" and `param` naming what it
// is refused for; none for a request the gateway serves. Checked in this order, one refusal naming the first found:
// `previous_response_id`, `conversation`, `prompt`, then the first unserved item of `input` (`param` "input[i]").
// - A member, or an `item_reference` item: the message says that the gateway keeps none of what it names, and that
//   the whole conversation goes in `input`.
// - An item of another kind: the message names the item's "type" and the kinds the gateway reads.
std::optional<json::Value> responses_refusal(const OpenAiResponsesRequest& request);

}  // namespace zv::openai
