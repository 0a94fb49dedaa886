#pragma once
// Files carried inside the program (the model-family logos, the product icon, the dashboard page) and the open
// routes that serve the images from memory with a content-digest entity tag.

#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.hpp"

namespace zv::gateway {

// An embedded file by its path under the source tree's assets ("logos/qwen.png", "web/dashboard.html").
std::optional<std::string_view> embedded_asset(std::string_view path);

// The nine logo names served, e.g. "qwen.png"; none for any other name (exact, case-sensitive).
std::optional<std::string_view> model_logo_bytes(std::string_view name);

// "\"" + lower-case hex SHA-256 of the bytes + "\"".
std::string logo_entity_tag(std::string_view bytes);

// GET "/assets/model-logos/:name": 200 with the image, 304 when "if-none-match" equals the tag, else 404.
http::Response model_logo_asset(const http::Request& request);

// GET "/favicon.ico": the product's icon (a PNG, which browsers take at that address), cached as the logos are.
http::Response product_icon_asset(const http::Request& request);

}  // namespace zv::gateway
