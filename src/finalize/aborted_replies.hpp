#pragma once
// The replies of a request whose abort signal fired before the engine answered: an empty, length-limited reply
// with zero usage in the client's protocol, as a whole body or as a finite event stream.

#include <string>
#include <string_view>

#include "engine/pipeline_outcome.hpp"
#include "http/http_server.hpp"
#include "json/json.hpp"
#include "protocol/client_protocol.hpp"

namespace zv::finalize {

json::Value aborted_before_response_json(std::string_view model);
json::Value aborted_before_response_openai_json(std::string_view model);
json::Value aborted_before_response_openai_responses_json(std::string_view model);
std::string aborted_before_response_sse(std::string_view model);
std::string aborted_before_response_openai_sse(std::string_view model);
std::string aborted_before_response_openai_responses_sse(std::string_view model);

// The reply in the client's protocol: the event stream when the request asked for one, else the body.
http::Response aborted_before_response_reply(const engine::AbortedBeforeResponse& aborted,
                                             protocol::ClientProtocol protocol);

}  // namespace zv::finalize
