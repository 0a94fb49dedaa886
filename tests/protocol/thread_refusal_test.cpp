#include "protocol/thread_refusal.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

using testing::J;

// The SDKs go on without a thread on this code in `details`; the message says what was asked and what to do.
TEST(ThreadRefusal, AnthropicFormWithTheCodeTheSdksReadAndWhatWasAsked) {
  const std::string send =
      ". Send the whole conversation, with its system prompt and tools, in every request, and "
      "leave out `thread`.";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"create"})", "it cannot start a message thread"},
      {R"({"type":"continue","previous_message_id":"msg_01"})", "it holds no message thread to continue from 'msg_01'"},
      {R"({"type":"continue"})", "it holds no message thread to continue"},
      {R"({"type":"continue","previous_message_id":")" + std::string(100, 'x') + R"("})",
       "it holds no message thread to continue from '" + std::string(64, 'x') + "\u2026' (100 characters)"},
      {R"("create")", "it cannot serve a request that carries `thread`"},
      {R"({"type":"fork"})", "it cannot serve a request that carries `thread`"},
  };
  for (const auto& [thread, asked] : cases) {
    json::Value expected = J(R"({"type":"error","error":{"type":"invalid_request_error","details":)"
                             R"({"error_code":"thread_unsupported_request","unsupported":["thread"]}}})");
    expected["error"]["message"] = "Zorvane: This gateway keeps no conversation between requests, so " + asked + send;
    EXPECT_EQ(thread_refusal(J(thread)), expected) << thread;
  }
}

}  // namespace
}  // namespace zv
