#pragma once
// What of a client's user messages reaches the engine. The engine conversion leaves some blocks of a message out
// (an image without inline data, a document, a block of a kind it does not know), and the client conversions leave
// out the parts they make no block of. Each route records where its user messages stand in the client's body and
// what of each was left out; one check over the canonical request then refuses a user message that would reach the
// engine as nothing, and a conversation with no message at all, and names what a message that still reaches it lost.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace zv::protocol {

struct AnthropicMessage;
struct AnthropicRequest;

// Why a block or part does not reach the engine.
enum class LeftOutKind : std::uint8_t {
  image_by_url,        // an image given by a URL instead of its data
  image_by_file,       // an image given by a file id (an uploaded file) instead of its data
  image_without_data,  // an image that holds neither its data nor where it is
  image_media_type,    // an image of inline data whose media type is not an image type
  user_content,        // a document, a file or audio: content a local model cannot be sent
  unknown_kind,        // a part of a kind the gateway does not know
};

struct LeftOut {
  LeftOutKind kind = LeftOutKind::unknown_kind;
  std::string detail;   // the part's kind ("document"), or the image's media type
  std::string pointer;  // where the part stands in the client's body: "/messages/2/content/0"
  bool operator==(const LeftOut&) const = default;
};

// What a block of a message's content is to the engine. This is the one reading of a block that both the check of
// the clients' user messages and the engine conversion go by.
enum class PartKind : std::uint8_t { text, image, tool_use, tool_result, left_out };
struct EnginePart {
  PartKind kind = PartKind::left_out;
  const std::string* text = nullptr;        // a text's words; an image's base64 data
  const std::string* media_type = nullptr;  // an image's, when a string (also when it is not an image type)
  LeftOut left_out;                         // why the block is left out (its pointer empty)
};
// A "text" block with a string text, an "image" block with string base64 data of an image media type, a "tool_use"
// or a "tool_result" block reaches the engine; any other block is left out.
EnginePart read_engine_part(const json::Value& block);
// The same, of a block whose "type" has been read already.
EnginePart read_engine_part(const json::Value& block, const std::string& type);
// Whether a text holds nothing but white space: such words are no message.
bool is_blank(std::string_view text);
// Whether a part gives the model something: words that are not blank, an image, a call or a result.
bool carries_something(const EnginePart& part);

// A part of kind `type` (the part's "type") that a client conversion made no block of.
LeftOut left_out_part(const json::Value& part, std::string_view type, std::string pointer);
// Whether the engine conversion makes an engine message of a message that is not a system message: whether its
// content gives the model something (null, blank text and lists of nothing but left-out blocks and blank texts do
// not).
bool reaches_engine(const AnthropicMessage& message);

// One user message of the client's body.
struct UserTurn {
  std::string pointer;                 // where it stands: "/messages/2", "/input/1", "/input" for a text input
  std::optional<std::size_t> message;  // the canonical message made of it; none when it made none
  std::vector<LeftOut> left_out;       // its parts that do not reach the engine, in order
  bool operator==(const UserTurn&) const = default;
};
struct UserTurns {
  std::string list_pointer;  // where the client's list of messages stands: "/messages", "/input"
  std::vector<UserTurn> turns;
  bool operator==(const UserTurns&) const = default;
};
// Where part `index` of the turn's content stands: "/messages/2/content/0".
std::string part_pointer(const UserTurn& turn, std::size_t index);
// Adds to `turn` the block made of part `index` of its content when the engine conversion leaves it out.
void record_block(UserTurn& turn, const json::Value& block, std::size_t index);
// The same, of the block as read.
void record_part(UserTurn& turn, EnginePart part, std::size_t index);

// The user messages of a POST /v1/messages request, which is its own canonical request. The body reader records
// them as it checks the blocks (AnthropicBody); this reads them again.
UserTurns anthropic_user_turns(const AnthropicRequest& request);

// What the check makes of a request: a refusal text (answered 400, "invalid_request_error"), or, for a request that
// passes, the Live Log warning of what its user messages lost, when they lost an image or content a local model
// cannot take (parts of unknown kinds beside words pass silently).
struct TurnCheck {
  std::optional<std::string> refusal;
  std::optional<std::string> warning;
};
TurnCheck check_user_turns(const AnthropicRequest& request, const UserTurns& turns);

}  // namespace zv::protocol
