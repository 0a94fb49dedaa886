/*
 * Serves PNG images from a table of files built into the program. A route finds its bytes by path,
 * and png_asset answers with them and a tag computed from their content, or with an empty 304 if
 * the client sent that tag. The lookups return views into static data, so nothing is copied until
 * a response body is filled.
 */
#include "gateway/logos.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstddef>

#include "util/uuid.hpp"

// Generated at configure time from assets/ and web/ (see cmake/components/90-gateway.cmake).
struct ZvEmbeddedAsset {
  // Must end in a null character, as embedded_asset compares it as a C string; data may contain
  // zero bytes, since its length is in size.
  const char* path;
  const unsigned char* data;
  std::size_t size;
};
extern const ZvEmbeddedAsset zv_embedded_assets[];
extern const std::size_t zv_embedded_asset_count;

namespace zv::gateway {

std::optional<std::string_view> embedded_asset(std::string_view path) {
  for (std::size_t i = 0; i < zv_embedded_asset_count; ++i) {
    const auto& asset = zv_embedded_assets[i];
    if (path == asset.path) return std::string_view(reinterpret_cast<const char*>(asset.data), asset.size);
  }
  return std::nullopt;
}

// The requested name is only compared, and the path is built from the listed one, so a request
// cannot reach other embedded files such as "web/dashboard.html".
std::optional<std::string_view> model_logo_bytes(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames{"glm.png",   "meta.png",     "ornith.png",
                                                          "gemma.png", "deepseek.png", "qwen.png",
                                                          "mark.png",  "llama.png",    "tree.png"};
  for (const auto known : kNames) {
    if (name != known) continue;
    std::string path = "logos/";
    path.append(known);
    return embedded_asset(path);
  }
  return std::nullopt;
}

std::string logo_entity_tag(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  std::string tag = "\"";
  tag.append(util::to_hex(digest.data(), digest.size())).push_back('"');
  return tag;
}

namespace {

// An embedded PNG with its content-digest tag: 304 when the client already holds these bytes.
http::Response png_asset(std::string_view bytes, const http::Request& request) {
  std::string tag = logo_entity_tag(bytes);
  const auto if_none_match = request.headers.first_visible("if-none-match");
  // The whole header value is compared, so a list of tags gets the full 200.
  if (if_none_match && *if_none_match == tag) {
    return http::Response::empty(304).with_header("etag", std::move(tag)).with_header("cache-control", "no-cache");
  }
  http::Response res;
  res.status = 200;
  // "no-cache" lets the client keep the image but makes it ask again before each use, so a changed
  // image shows at once.
  res.headers = {{"content-type", "image/png"}, {"cache-control", "no-cache"}, {"etag", std::move(tag)}};
  res.body = std::string(bytes);
  return res;
}

}  // namespace

http::Response model_logo_asset(const http::Request& request) {
  const auto bytes = model_logo_bytes(request.param("name"));
  if (!bytes) return http::Response::empty(404);
  return png_asset(*bytes, request);
}

http::Response product_icon_asset(const http::Request& request) {
  const auto bytes = embedded_asset("icons/zorvane.png");
  if (!bytes) return http::Response::empty(404);
  return png_asset(*bytes, request);
}

}  // namespace zv::gateway
