#pragma once
// The client protocol of a request. It chooses the body reader, the reply conversion, the stream converter and
// the keep-alive form; the value is the protocol's fixed one-byte tag.

#include <cstdint>

namespace zv::protocol {

enum class ClientProtocol : std::uint8_t {
  Anthropic = 0,        // POST "/v1/messages"
  OpenAiChat = 1,       // POST "/v1/chat/completions"
  OpenAiResponses = 2,  // POST "/v1/responses"
};

}  // namespace zv::protocol
