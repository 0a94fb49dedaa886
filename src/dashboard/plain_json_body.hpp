#pragma once
// The plain JSON body reader of the dashboard routes that answer a malformed body with the framework's plain-text
// refusals: the gateway key first (401, nothing of the body read), then 415 without a JSON content type, 413 over
// the route's limit, 400 when the body is not JSON (with the parser's reason: what it expected and where), 422
// when it does not fit the record. The refusal texts never repeat what the request sent.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/http_server.hpp"
#include "json/json.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::dashboard {

// The parsed document of a request that carries the gateway key, or the finished refusal.
boost::asio::awaitable<std::variant<json::Document, http::Response>> read_keyed_plain_json(context::AppCtx& ctx,
                                                                                           http::Request& request);

// The 422 refusal of a body that does not fit a record with these members.
http::Response body_does_not_fit(std::string_view record, std::string_view members);

}  // namespace zv::dashboard
