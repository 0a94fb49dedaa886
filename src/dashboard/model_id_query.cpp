/*
 * Validates a query string and then extracts its `model_id`, in two passes over the same text. The
 * first problem met from left to right decides the refusal; unknown keys are ignored.
 */
#include "dashboard/model_id_query.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "context/app_ctx.hpp"
#include "context/auth.hpp"

namespace zv::dashboard {

namespace {

constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

// The whole text must be digits that fit 64 bits: "12x", "-1", "+5" and an empty value are
// refused.
bool is_unsigned(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::string model_id_query_error(ModelIdQuery kind, const std::optional<std::string>& query) {
  auto pairs = http::parse_query(query.value_or(""));
  if (!pairs) return std::string(kQueryPrefix) + "invalid percent-encoding";
  int model_ids = 0;
  int overrides = 0;
  for (const auto& [key, value] : *pairs) {
    if (key == "model_id") {
      if (++model_ids > 1) return std::string(kQueryPrefix) + "duplicate field `model_id`";
    } else if (kind == ModelIdQuery::llama_model_id && key == "context_override") {
      if (++overrides > 1) return std::string(kQueryPrefix) + "duplicate field `context_override`";
      if (!is_unsigned(value)) return std::string(kQueryPrefix) + "context_override: invalid digit found in string";
    }
  }
  // Counts keys, not content: `model_id=` passes and gives an empty id.
  if (model_ids == 0) return std::string(kQueryPrefix) + "missing field `model_id`";
  return {};
}

std::variant<std::string, http::Response> authed_model_id(context::AppCtx& ctx, ModelIdQuery kind,
                                                          const http::Request& request) {
  if (auto bad = model_id_query_error(kind, request.query); !bad.empty()) return http::rejection(400, bad);
  std::string id;
  // Dereferenced below without a test because the check above has already parsed this same query.
  const auto pairs = http::parse_query(request.query.value_or(""));
  for (const auto& [key, value] : *pairs) {
    if (key == "model_id") id = value;
  }
  if (!context::check_gateway_auth(ctx, request.headers)) return context::auth_refusal();
  return id;
}

}  // namespace zv::dashboard
