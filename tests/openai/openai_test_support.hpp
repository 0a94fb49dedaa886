#pragma once
// Helpers shared by the OpenAI reader and conversion tests.
#include <string>

#include "json/json.hpp"
#include "protocol/anthropic_request.hpp"

namespace zv::openai_test {

// A body the reader refuses, and how its sentence starts.
struct Refusal {
  const char* body;
  const char* error_start;
};

// The canonical request's messages as one JSON array, for comparing a conversion against its expected text.
inline std::string dump_messages(const protocol::AnthropicRequest& request) {
  json::Value list = json::Value::array();
  for (const auto& m : request.messages) list.push_back(protocol::message_to_value(m));
  return json::dump(list);
}

}  // namespace zv::openai_test
