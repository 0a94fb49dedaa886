#include "dashboard/plain_json_body.hpp"

#include <fmt/format.h>

#include "http/router.hpp"
#include "util/text.hpp"

namespace zv::dashboard {

bool has_json_content_type(const http::Request& request) {
  const std::string* content_type = request.headers.first("content-type");
  if (content_type == nullptr) return false;
  std::string mime = util::ascii_lower(content_type->substr(0, content_type->find(';')));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.erase(0, 1);
  return mime == "application/json" || (mime.starts_with("application/") && mime.ends_with("+json"));
}

boost::asio::awaitable<std::variant<json::Document, http::Response>> read_plain_json(http::Request& request) {
  if (!has_json_content_type(request)) {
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
  if (!doc) co_return http::rejection(400, "Failed to parse the request body as JSON");
  co_return std::move(doc).value();
}

http::Response body_does_not_fit(std::string_view record, std::string_view members) {
  return http::rejection(422, fmt::format("Failed to deserialize the JSON body into the target type: expected {} "
                                          "with the members {}",
                                          record, members));
}

}  // namespace zv::dashboard
