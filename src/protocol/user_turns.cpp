#include "protocol/user_turns.hpp"

#include <algorithm>
#include <array>

#include "protocol/anthropic_request.hpp"
#include "protocol/content.hpp"
#include "util/text.hpp"

namespace zv::protocol {

namespace {

using content_block::string_member;
using json::Value;

// The kinds that carry what a user sent, besides text and images, which no local model is sent.
constexpr std::array<std::string_view, 4> kUserContentKinds = {"document", "input_file", "input_audio", "file"};
// The kinds of images the client protocols name: a part of one of them that made no image block had no inline data.
constexpr std::array<std::string_view, 3> kImageKinds = {"image", "image_url", "input_image"};
// How many left-out parts a warning names; the rest are counted.
constexpr std::size_t kNamedInWarning = 3;

// ^image/[a-z0-9.+-]+$
bool is_image_media_type(std::string_view media_type) {
  constexpr std::string_view prefix = "image/";
  if (!media_type.starts_with(prefix) || media_type.size() == prefix.size()) return false;
  return std::all_of(media_type.begin() + prefix.size(), media_type.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
  });
}

// How an image that holds no data of its own is given: by a file id, by a URL, or not at all. `image` is the block or
// part: an Anthropic "source", a Responses "file_id" or "image_url", a Chat "image_url" object.
LeftOutKind image_reference(const Value& image) {
  const auto names = [](const Value& holder, std::string_view type, std::string_view key) {
    return content_block::is_type(holder, type) || string_member(holder, key) != nullptr;
  };
  const Value* source = content_block::member(image, "source");
  if (source != nullptr && names(*source, "file", "file_id")) return LeftOutKind::image_by_file;
  if (source != nullptr && names(*source, "url", "url")) return LeftOutKind::image_by_url;
  if (string_member(image, "file_id") != nullptr) return LeftOutKind::image_by_file;
  const Value* url = content_block::member(image, "image_url");
  if (url != nullptr && url->is_string()) return LeftOutKind::image_by_url;
  if (url != nullptr && string_member(*url, "file_id") != nullptr) return LeftOutKind::image_by_file;
  if (url != nullptr && string_member(*url, "url") != nullptr) return LeftOutKind::image_by_url;
  return LeftOutKind::image_without_data;
}

void read_image(const Value& block, EnginePart& part) {
  const Value* source = content_block::member(block, "source");
  const std::string* data = source != nullptr ? string_member(*source, "data") : nullptr;
  if (data == nullptr) {
    part.left_out.kind = image_reference(block);
    return;
  }
  part.text = data;
  part.media_type = string_member(*source, "media_type");
  if (part.media_type != nullptr && is_image_media_type(*part.media_type)) {
    part.kind = PartKind::image;
    return;
  }
  part.left_out = LeftOut{LeftOutKind::image_media_type, part.media_type != nullptr ? *part.media_type : ""};
}

bool is_image_left_out(LeftOutKind kind) {
  return kind == LeftOutKind::image_by_url || kind == LeftOutKind::image_by_file ||
         kind == LeftOutKind::image_without_data;
}

std::string path_of(std::string_view pointer) { return "`" + json::field_path(pointer) + "`"; }

// "an image given by URL", "a `document` part".
std::string what(const LeftOut& left_out) {
  switch (left_out.kind) {
    case LeftOutKind::image_by_url: return "an image given by URL";
    case LeftOutKind::image_by_file: return "an image given by a file id";
    case LeftOutKind::image_without_data: return "an image without its data";
    case LeftOutKind::image_media_type:
      return "an image whose media type " + util::quoted_excerpt(left_out.detail, '\'') + " is not an image type";
    case LeftOutKind::user_content:
    case LeftOutKind::unknown_kind: break;
  }
  if (left_out.detail.empty()) return "a part without a type";
  const bool vowel = std::string_view("aeiou").find(util::ascii_lower(left_out.detail.front())) != std::string::npos;
  return std::string(vowel ? "an " : "a ") + util::quoted_excerpt(left_out.detail, '`') + " part";
}

// The refusal of a user message that would reach the engine as nothing.
std::string empty_turn_refusal(const UserTurn& turn) {
  std::string text = "The user message " + path_of(turn.pointer) + " would reach the model as nothing: ";
  if (turn.left_out.empty()) return text + "its content is empty.";
  const LeftOut& first = turn.left_out.front();
  text += path_of(first.pointer) + " is " + what(first);
  if (is_image_left_out(first.kind)) {
    text += ", and only inline images (base64 data) reach a local model";
  } else if (first.kind != LeftOutKind::image_media_type) {
    text += ", which can't be sent to a local model";
  }
  if (turn.left_out.size() > 1) {
    text += " (" + std::to_string(turn.left_out.size() - 1) + " more of its parts can't be sent either)";
  }
  return text + ".";
}

// The Live Log warning naming what the user messages of a request that passes lost.
std::string left_out_warning(const std::vector<const LeftOut*>& left_out) {
  std::string text = "Left out what a local model can't take: ";
  bool image_not_inline = false;
  for (std::size_t i = 0; i < left_out.size(); ++i) {
    image_not_inline = image_not_inline || is_image_left_out(left_out[i]->kind);
    if (i == kNamedInWarning) {
      text += "; and " + std::to_string(left_out.size() - i) + " more";
      continue;
    }
    if (i > kNamedInWarning) continue;
    if (i > 0) text += "; ";
    text += what(*left_out[i]) + " at " + path_of(left_out[i]->pointer);
  }
  text += ".";
  if (image_not_inline) text += " Only inline images (base64 data) reach a local model.";
  return text;
}

// Whether a left-out part is worth a warning when its message still reaches the engine: what the user sent as an
// image or as content. A part of a kind the gateway does not know passes silently, and an image of a media type that
// is not an image's is already noted by the engine conversion.
bool worth_a_warning(LeftOutKind kind) { return is_image_left_out(kind) || kind == LeftOutKind::user_content; }

bool is_system_role(std::string_view role) { return role == "system" || role == "developer"; }

}  // namespace

EnginePart read_engine_part(const Value& block) {
  const std::string* type = string_member(block, "type");
  if (type == nullptr) return EnginePart{};
  return read_engine_part(block, *type);
}

EnginePart read_engine_part(const Value& block, const std::string& type) {
  EnginePart part;
  if (type == "text") {
    part.text = string_member(block, "text");
    if (part.text != nullptr) {
      part.kind = PartKind::text;
    } else {
      part.left_out.detail = type;
    }
  } else if (type == "image") {
    read_image(block, part);
  } else if (type == "tool_use") {
    part.kind = PartKind::tool_use;
  } else if (type == "tool_result") {
    part.kind = PartKind::tool_result;
  } else {
    part.left_out = left_out_part(block, type, {});
  }
  return part;
}

bool is_blank(std::string_view text) { return util::trim_ws_start(text).empty(); }

bool carries_something(const EnginePart& part) {
  if (part.kind == PartKind::text) return !is_blank(*part.text);
  return part.kind != PartKind::left_out;
}

LeftOut left_out_part(const Value& part, std::string_view type, std::string pointer) {
  const auto named = [&](const auto& kinds) { return std::find(kinds.begin(), kinds.end(), type) != kinds.end(); };
  if (named(kImageKinds)) return LeftOut{image_reference(part), std::string(type), std::move(pointer)};
  const LeftOutKind kind = named(kUserContentKinds) ? LeftOutKind::user_content : LeftOutKind::unknown_kind;
  return LeftOut{kind, std::string(type), std::move(pointer)};
}

bool reaches_engine(const AnthropicMessage& message) {
  const Value& content = message.content;
  if (content.is_null()) return false;
  if (content.is_string()) return !is_blank(content.get_ref<const std::string&>());
  if (!content.is_array()) return true;
  return std::any_of(content.begin(), content.end(),
                     [](const Value& block) { return carries_something(read_engine_part(block)); });
}

std::string part_pointer(const UserTurn& turn, std::size_t index) {
  return json::pointer_append(json::pointer_append(turn.pointer, "content"), index);
}

void record_block(UserTurn& turn, const Value& block, std::size_t index) {
  record_part(turn, read_engine_part(block), index);
}

void record_part(UserTurn& turn, EnginePart part, std::size_t index) {
  if (part.kind != PartKind::left_out) return;
  part.left_out.pointer = part_pointer(turn, index);
  turn.left_out.push_back(std::move(part.left_out));
}

UserTurns anthropic_user_turns(const AnthropicRequest& request) {
  UserTurns out{"/messages", {}};
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const AnthropicMessage& message = request.messages[i];
    if (message.role != "user") continue;
    UserTurn turn{json::pointer_append(out.list_pointer, i), i, {}};
    if (message.content.is_array()) {
      for (std::size_t j = 0; j < message.content.size(); ++j) record_block(turn, message.content[j], j);
    }
    out.turns.push_back(std::move(turn));
  }
  return out;
}

TurnCheck check_user_turns(const AnthropicRequest& request, const UserTurns& turns) {
  TurnCheck out;
  std::vector<const LeftOut*> noted;
  for (const UserTurn& turn : turns.turns) {
    const bool reaches =
        turn.message && *turn.message < request.messages.size() && reaches_engine(request.messages[*turn.message]);
    if (!reaches) {
      out.refusal = empty_turn_refusal(turn);
      return out;
    }
    for (const LeftOut& left_out : turn.left_out) {
      if (worth_a_warning(left_out.kind)) noted.push_back(&left_out);
    }
  }
  const bool any_message = std::any_of(request.messages.begin(), request.messages.end(), [](const auto& message) {
    return !is_system_role(message.role) && reaches_engine(message);
  });
  if (!any_message) {
    out.refusal = "There is no message for the model in " + path_of(turns.list_pointer) +
                  ": nothing but system text would reach it.";
    return out;
  }
  if (!noted.empty()) out.warning = left_out_warning(noted);
  return out;
}

}  // namespace zv::protocol
