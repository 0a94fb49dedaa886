/*
 * Builds the JSON body for an error reply and picks its form from the request path.
 * error_body_for_route tests the path with route_uses_openai_error_form and hands the kind and
 * message to one of the two builders, which both take their type text from api_error_kind_name. No
 * state is kept, so the functions can be called in any order.
 */
#include "protocol/error_body.hpp"

#include <string>

namespace zv::protocol {

std::string_view api_error_kind_name(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::ApiError: return "api_error";
    case ApiErrorKind::AuthenticationError: return "authentication_error";
    case ApiErrorKind::ContextOverflowError: return "context_overflow_error";
    case ApiErrorKind::DispatchRateLimitedError: return "dispatch_rate_limited_error";
    case ApiErrorKind::GatewayPausedError: return "gateway_paused_error";
    case ApiErrorKind::InvalidRequestError: return "invalid_request_error";
    case ApiErrorKind::NotFoundError: return "not_found_error";
    case ApiErrorKind::RateLimitError: return "rate_limit_error";
    case ApiErrorKind::SustainedDispatchLimitedError: return "sustained_dispatch_limited_error";
    case ApiErrorKind::ModelBusyError: return "model_busy_error";
    case ApiErrorKind::Vadud1ConfirmationRequired: return "vadud1_confirmation_required";
    case ApiErrorKind::Vadud1ForeignModelResident: return "vadud1_foreign_model_resident";
    case ApiErrorKind::Vadud1SwitchInProgress: return "vadud1_switch_in_progress";
    case ApiErrorKind::Vadud1HardwareBlocked: return "vadud1_hardware_blocked";
  }
  // Reached by a value with no case above, such as 7, which the enum leaves unused.
  return "api_error";
}

json::Value error_body(ApiErrorKind kind, std::string_view message) {
  return json::Value{{"type", "error"},
                     {"error", {{"type", api_error_kind_name(kind)}, {"message", "Zorvane: " + std::string(message)}}}};
}

json::Value error_body_openai(ApiErrorKind kind, std::string_view message) {
  return json::Value{{"error",
                      {{"message", "Zorvane: " + std::string(message)},
                       {"type", api_error_kind_name(kind)},
                       {"param", nullptr},
                       {"code", nullptr}}}};
}

bool route_uses_openai_error_form(std::string_view path) {
  // Without a '?' find gives npos and the whole path is kept; "/v1/models?limit=5" becomes
  // "/v1/models". The comparison is exact, so "/v1/models/" gets the Anthropic form.
  path = path.substr(0, path.find('?'));
  return path == "/v1/chat/completions" || path == "/v1/responses" || path == "/v1/models";
}

json::Value error_body_for_route(std::string_view path, ApiErrorKind kind, std::string_view message) {
  return route_uses_openai_error_form(path) ? error_body_openai(kind, message) : error_body(kind, message);
}

}  // namespace zv::protocol
