/*
 * Pins the JSON of error bodies in their two forms, one with a top-level type and one with code
 * and param inside the error object. Both are built from an error kind and a message, and
 * error_body_for_route picks the form from the request path. The kind names are checked on their
 * own because they become the type text in the body.
 */
#include "protocol/error_body.hpp"

#include <gtest/gtest.h>

using namespace zv::protocol;

namespace zv {
namespace {

using json::Value;

TEST(ErrorBodies, ExactBytes) {
  EXPECT_EQ(json::dump(error_body(ApiErrorKind::InvalidRequestError, "abc")),
            R"({"error":{"message":"Zorvane: abc","type":"invalid_request_error"},"type":"error"})");
  EXPECT_EQ(json::dump(error_body_openai(ApiErrorKind::AuthenticationError, "abc")),
            R"({"error":{"code":null,"message":"Zorvane: abc","param":null,"type":"authentication_error"}})");
  // The prefix is added even when the message already starts with it. Quotes, backslashes and
  // newlines are escaped, while the ü is written as it is.
  EXPECT_EQ(
      json::dump(error_body(ApiErrorKind::ApiError, "Zorvane: \"x\"\\\nü")),
      "{\"error\":{\"message\":\"Zorvane: Zorvane: \\\"x\\\"\\\\\\nü\",\"type\":\"api_error\"},\"type\":\"error\"}");
  EXPECT_EQ(error_body(ApiErrorKind::ApiError, "")["error"]["message"], "Zorvane: ");
}

TEST(ErrorBodies, KindNames) {
  const std::pair<ApiErrorKind, const char*> cases[] = {
      {ApiErrorKind::ApiError, "api_error"},
      {ApiErrorKind::ContextOverflowError, "context_overflow_error"},
      {ApiErrorKind::DispatchRateLimitedError, "dispatch_rate_limited_error"},
      {ApiErrorKind::GatewayPausedError, "gateway_paused_error"},
      {ApiErrorKind::NotFoundError, "not_found_error"},
      {ApiErrorKind::RateLimitError, "rate_limit_error"},
      {ApiErrorKind::SustainedDispatchLimitedError, "sustained_dispatch_limited_error"},
      {ApiErrorKind::ModelBusyError, "model_busy_error"},
      {ApiErrorKind::Vadud1ConfirmationRequired, "vadud1_confirmation_required"},
      {ApiErrorKind::Vadud1ForeignModelResident, "vadud1_foreign_model_resident"},
      {ApiErrorKind::Vadud1SwitchInProgress, "vadud1_switch_in_progress"},
      {ApiErrorKind::Vadud1HardwareBlocked, "vadud1_hardware_blocked"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(api_error_kind_name(kind), name);
  // The numeric value is pinned as well, so inserting or moving a kind ahead of this one fails
  // here even if the names still match.
  EXPECT_EQ(static_cast<int>(ApiErrorKind::RateLimitError), 8);
}

TEST(ErrorBodies, FormFollowsTheRoute) {
  const std::pair<const char*, bool> cases[] = {
      {"/v1/chat/completions", true}, {"/v1/responses", true},           {"/v1/models", true},
      {"/v1/messages", false},        {"/v1/messages?beta=true", false}, {"/api/status", false},
      {"/v1/responses?x=1", true},    {"/v1/chat/completions/x", false},
  };
  for (const auto& [path, openai] : cases) {
    Value body = error_body_for_route(path, ApiErrorKind::ApiError, "engine reply was not JSON");
    // The param member belongs inside the error object, so neither form may have it at the top
    // level.
    EXPECT_EQ(body.contains("param"), false);
    EXPECT_EQ(body["error"].contains("param"), openai) << path;
    EXPECT_EQ(body.contains("type"), !openai) << path;
  }
}

}  // namespace
}  // namespace zv
