/*
 * Turns a request into either a parsed document or a finished refusal in one variant, so a handler
 * tests for the response and returns it unchanged. The body is awaited only after the key and the
 * content type have passed. Whether the document fits a record is left to the handler, which
 * answers with `body_does_not_fit`.
 */
#include "dashboard/plain_json_body.hpp"

#include <fmt/format.h>

#include "context/auth.hpp"
#include "http/router.hpp"
#include "util/text.hpp"

namespace zv::dashboard {

boost::asio::awaitable<std::variant<json::Document, http::Response>> read_keyed_plain_json(context::AppCtx& ctx,
                                                                                           http::Request& request) {
  if (!context::check_gateway_auth(ctx, request.headers)) co_return context::auth_refusal();
  if (!http::has_json_content_type(request)) {
    co_return http::rejection(415, "Expected request with `Content-Type: application/json`");
  }
  http::BodyRead body = co_await request.read_body();
  if (body.outcome == http::BodyRead::Outcome::too_large) {
    co_return http::rejection(413, "Failed to buffer the request body: length limit exceeded");
  }
  if (body.outcome == http::BodyRead::Outcome::failed) {
    co_return http::rejection(400, "Failed to buffer the request body");
  }
  auto doc = json::parse_document(body.bytes);
  // An empty body gets here as well and is refused by the parser.
  if (!doc) co_return http::rejection(400, "Failed to parse the request body as JSON: " + doc.error());
  co_return std::move(doc).value();
}

// Names only what was expected, from texts the caller supplies.
http::Response body_does_not_fit(std::string_view record, std::string_view members) {
  return http::rejection(422, fmt::format("Failed to deserialize the JSON body into the target type: expected {} "
                                          "with the members {}",
                                          record, members));
}

}  // namespace zv::dashboard
