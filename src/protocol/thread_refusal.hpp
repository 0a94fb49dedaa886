#pragma once
// The answer to a request that asks the server to hold its conversation between requests (`thread`: a message
// thread). The gateway keeps no conversation, and a request that continues a thread carries only its newest messages:
// served, the model would get them without the prompt and tools before them. Such a request is refused in the form
// the official SDKs read as "this server cannot thread the request", upon which their tool runners send the whole
// conversation again, without `thread`.

#include <string_view>

#include "json/json.hpp"

namespace zv::protocol {

inline constexpr std::string_view kThreadUnsupportedCode = "thread_unsupported_request";

// The 400 body for a request whose `thread` (any value but null) is `thread`: the Anthropic error form,
// "invalid_request_error", with `details` {"error_code":"thread_unsupported_request","unsupported":["thread"]} and a
// message naming what the client asked for and what to send instead.
json::Value thread_refusal(const json::Value& thread);

}  // namespace zv::protocol
