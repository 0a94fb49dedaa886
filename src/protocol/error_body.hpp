#pragma once
// The gateway's two error bodies: the Anthropic form and the OpenAI form, each carrying one of the gateway's
// error kinds and a message prefixed with "Zorvane: ", and the choice between them by route.

#include <cstdint>
#include <string_view>

#include "json/json.hpp"

namespace zv::protocol {

enum class ApiErrorKind : std::uint8_t {
  ApiError = 0,
  AuthenticationError = 1,
  ContextOverflowError = 2,
  DispatchRateLimitedError = 3,
  GatewayPausedError = 4,
  InvalidRequestError = 5,
  NotFoundError = 6,
  RateLimitError = 8,
  SustainedDispatchLimitedError = 9,
  ModelBusyError = 10,
  Vadud1ConfirmationRequired = 11,
  Vadud1ForeignModelResident = 12,
  Vadud1SwitchInProgress = 13,
  Vadud1HardwareBlocked = 14,
};

// "api_error", "authentication_error", ...
std::string_view api_error_kind_name(ApiErrorKind kind);

// {"error":{"message":"Zorvane: <message>","type":"<kind>"},"type":"error"}
json::Value error_body(ApiErrorKind kind, std::string_view message);
// {"error":{"code":null,"message":"Zorvane: <message>","param":null,"type":"<kind>"}}
json::Value error_body_openai(ApiErrorKind kind, std::string_view message);

// The error form a route answers in: the OpenAI form on "/v1/chat/completions", "/v1/responses" and
// "/v1/models" (a query string is ignored), the Anthropic form everywhere else ("/v1/messages", "/api/...").
bool route_uses_openai_error_form(std::string_view path);
json::Value error_body_for_route(std::string_view path, ApiErrorKind kind, std::string_view message);

}  // namespace zv::protocol
