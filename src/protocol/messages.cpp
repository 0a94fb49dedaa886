/*
 * Reads Anthropic-style request bodies, keeps the raw text of tool inputs, builds error bodies and
 * turns an OpenAI-compatible chat reply into an Anthropic message. parse_anthropic_request parses
 * the body into a tree, then walks the tree and the raw text side by side, so that a refusal can
 * name a line and column. shadow_parse_raw_tool_use_inputs makes its own pass over a body and maps
 * tool-use ids to the exact bytes of their inputs; lookup_raw_tool_input reads such a map from the
 * request context. The raw scanners check no syntax, so both body readers have the text accepted
 * by a parser first. The content helpers near the end are shared by the readers and the reply
 * builder.
 */
#include "protocol/messages.hpp"

#include <algorithm>
#include <exception>

#include "json/raw_scan.hpp"
#include "protocol/tool_markup.hpp"
#include "util/uuid.hpp"

namespace zv::protocol {

namespace {

using json::Value;

// ------------------------------------------------------------------------------------ raw text scanning
//
// A small scanner over text that the strict parser has already accepted: it finds the members of an object
// and the elements of an array as raw text spans, so field repetition can be judged by name and raw values can
// be kept byte for byte.

std::string decode_key(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  auto v = json::parse(quoted);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The key is a decoded copy, but the value is a view into the scanned text, which must outlive it.
struct RawMember {
  std::string key;
  std::string_view value;
};

// Members of a raw object text (which must start with '{').
std::vector<RawMember> raw_object_members(std::string_view text) {
  std::vector<RawMember> out;
  // Starting at 1 steps over the opening brace. In {"a":1,"b":2} the first key spans 1 to 4, its
  // value 5 to 6, and the comma at 6 moves the scan to 7. Repeated keys are all kept, in the order
  // written, which is what lets callers detect them.
  std::size_t i = json::raw::skip_ws(text, 1);
  while (i < text.size() && text[i] != '}') {
    std::size_t key_end = json::raw::skip_string(text, i);
    std::string key = decode_key(text.substr(i, key_end - i));
    i = json::raw::skip_ws(text, key_end);
    i = json::raw::skip_ws(text, i + 1);  // ':'
    std::size_t value_end = json::raw::skip_value(text, i);
    out.push_back(RawMember{std::move(key), text.substr(i, value_end - i)});
    i = json::raw::skip_ws(text, value_end);
    if (i < text.size() && text[i] == ',') i = json::raw::skip_ws(text, i + 1);
  }
  return out;
}

// Elements of a raw array text (which must start with '[').
std::vector<std::string_view> raw_array_elements(std::string_view text) {
  // The elements are views that keep the original spacing and number spelling; they are valid only
  // as long as the text is.
  std::vector<std::string_view> out;
  std::size_t i = json::raw::skip_ws(text, 1);
  while (i < text.size() && text[i] != ']') {
    std::size_t end = json::raw::skip_value(text, i);
    out.push_back(text.substr(i, end - i));
    i = json::raw::skip_ws(text, end);
    if (i < text.size() && text[i] == ',') i = json::raw::skip_ws(text, i + 1);
  }
  return out;
}

// Refuses the first of `fields` that occurs twice among the members of the raw object.
void refuse_repeated_fields(std::string_view raw_object, std::initializer_list<std::string_view> fields) {
  std::vector<std::string> seen;
  for (auto& m : raw_object_members(raw_object)) {
    // Names outside the list may repeat freely, since the caller does not read them.
    if (std::find(fields.begin(), fields.end(), m.key) == fields.end()) continue;
    if (std::find(seen.begin(), seen.end(), m.key) != seen.end()) {
      throw json::ReadError("duplicate field `" + m.key + "`");
    }
    seen.push_back(std::move(m.key));
  }
}

[[noreturn]] void throw_invalid_length(std::size_t n, std::string_view expected) {
  throw json::ReadError("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// ------------------------------------------------------------------------------------ request reader
//
// Members are taken in the order written, as a streaming reader meets them: a repeated field or a value of the
// wrong type is reported where it stands, a missing field after the closing brace. The reader follows the raw
// text so that an error can name the line and column where reading stopped.

constexpr std::string_view kMessageName = "struct AnthropicMessage";
constexpr std::string_view kRequestName = "struct AnthropicRequest";
// The order matters to readers of the array form: request_array takes the same fields by position,
// model at 0 through temperature at 9.
constexpr std::string_view kRequestFields[] = {"model",       "max_tokens", "messages", "system",        "tools",
                                               "tool_choice", "thinking",   "stream",   "output_config", "temperature"};

// Reads a request from two matching views of one text: the parsed tree supplies values, the raw
// text supplies member order, repeats and positions. It owns neither the text nor the document, so
// both must outlive it. Failures leave as json::ReadError, after which position() tells where
// reading stopped.
class RequestReader {
 public:
  // `doc` (when given) lists the values that were skipped for nesting too deep: members the request does not
  // read may hold them, the fields it reads may not.
  explicit RequestReader(std::string_view text, const json::Document* doc = nullptr) : text_(text), doc_(doc) {}

  // One past the last byte read when an error was raised.
  std::size_t position() const { return at_; }

  // v and raw must describe the same JSON value. Unknown members are passed over, and an array
  // body is read by position instead.
  AnthropicRequest request(const Value& v, std::string_view raw) {
    if (v.is_array()) return request_array(v, raw);
    // The whole span is marked before the type check, so a body of the wrong type is reported at
    // its end.
    reached(raw);
    if (!v.is_object()) json::throw_invalid_type(v, kRequestName);
    AnthropicRequest r;
    std::vector<std::string> seen;
    for (const auto& m : raw_object_members(raw)) {
      if (std::find(std::begin(kRequestFields), std::end(kRequestFields), m.key) == std::end(kRequestFields)) continue;
      check_first(seen, m);
      // Marked before the value is read, so a type error is placed at the end of the offending
      // value.
      reached(m.value);
      const Value& value = v.at(m.key);
      const std::string pointer = json::pointer_append("", m.key);
      // messages is left out here because message() checks role and content one by one. A too-deep
      // value in some other member of a message therefore does not refuse the request.
      if (m.key != "messages") refuse_too_deep(pointer);
      if (m.key == "model") r.model = json::read_value<std::string>(value);
      if (m.key == "max_tokens") r.max_tokens = json::read_value<std::optional<std::uint32_t>>(value);
      if (m.key == "messages") r.messages = messages(value, m.value, pointer);
      if (m.key == "system") r.system = optional_value(value);
      if (m.key == "tools") r.tools = optional_value(value);
      if (m.key == "tool_choice") r.tool_choice = optional_value(value);
      if (m.key == "thinking") r.thinking = optional_value(value);
      if (m.key == "stream") r.stream = json::read_value<bool>(value);
      if (m.key == "output_config") r.output_config = optional_value(value);
      if (m.key == "temperature") r.temperature = json::read_value<std::optional<double>>(value);
    }
    // Moves the position past the closing brace, where a missing field is reported. Only model and
    // messages are required; other fields keep the defaults of AnthropicRequest.
    reached(raw);
    require(seen, "model");
    require(seen, "messages");
    return r;
  }

  // Accepts an object with role and content, or the two-element array [role, content]. The content
  // is copied as it stands, whatever its JSON type; only role must be a string.
  AnthropicMessage message(const Value& v, std::string_view raw, const std::string& pointer = {}) {
    AnthropicMessage m;
    reached(raw);
    if (v.is_array()) {
      if (v.size() != 2) throw_invalid_length(v.size(), "struct AnthropicMessage with 2 elements");
      // No element is marked in the array form, so an error in either one is reported at the end
      // of the whole message.
      refuse_too_deep(json::pointer_append(pointer, 0));
      m.role = json::read_value<std::string>(v[0]);
      refuse_too_deep(json::pointer_append(pointer, 1));
      m.content = v[1];
      return m;
    }
    if (!v.is_object()) json::throw_invalid_type(v, kMessageName);
    std::vector<std::string> seen;
    for (const auto& member : raw_object_members(raw)) {
      if (member.key != "role" && member.key != "content") continue;
      check_first(seen, member);
      reached(member.value);
      refuse_too_deep(json::pointer_append(pointer, member.key));
      if (member.key == "role") m.role = json::read_value<std::string>(v.at("role"));
      if (member.key == "content") m.content = v.at("content");
    }
    reached(raw);
    require(seen, "role");
    // The test is on the name alone: a content member holding null passes, a message without the
    // member does not.
    require(seen, "content");
    return m;
  }

 private:
  std::vector<AnthropicMessage> messages(const Value& v, std::string_view raw, const std::string& pointer) {
    if (!v.is_array()) json::throw_invalid_type(v, "a sequence");
    std::vector<std::string_view> raw_elements = raw_array_elements(raw);
    std::vector<AnthropicMessage> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The raw spans are paired with tree elements by index. The empty view guards the index, and
      // its null data pointer fails the range test in reached(), which leaves the position
      // unchanged.
      out.push_back(message(v[i], i < raw_elements.size() ? raw_elements[i] : std::string_view(),
                            json::pointer_append(pointer, i)));
    }
    return out;
  }

  // Positional form of request(). At least three elements are needed to reach messages, so
  // max_tokens must have a place here although the object form may leave it out.
  AnthropicRequest request_array(const Value& v, std::string_view raw) {
    constexpr std::string_view shape = "struct AnthropicRequest with 10 elements";
    std::vector<std::string_view> raw_elements = raw_array_elements(raw);
    if (v.size() < 3 || v.size() > 10) {
      // With too many elements the error points at the end of the eleventh, the first one in
      // excess; with too few, at the end of the array.
      reached(v.size() > 10 ? raw_elements[10] : raw);
      throw_invalid_length(v.size(), shape);
    }
    // Marks and depth-checks an element before handing it out. Past the end it gives null, so
    // trailing fields keep their defaults; indexes 0 and 1 can be dereferenced untested because of
    // the size check above.
    auto element = [&](std::size_t i) -> const Value* {
      if (i >= v.size()) return nullptr;
      reached(raw_elements[i]);
      refuse_too_deep(json::pointer_append("", i));
      return &v[i];
    };
    AnthropicRequest r;
    r.model = json::read_value<std::string>(*element(0));
    r.max_tokens = json::read_value<std::optional<std::uint32_t>>(*element(1));
    // An empty span marks the start of the messages element, so a value that is not an array is
    // reported there. element(2) is not used because it would refuse deep values even in message
    // members that are not read.
    reached(raw_elements[2].substr(0, 0));
    r.messages = messages(v[2], raw_elements[2], json::pointer_append("", 2));
    if (const Value* e = element(3)) r.system = optional_value(*e);
    if (const Value* e = element(4)) r.tools = optional_value(*e);
    if (const Value* e = element(5)) r.tool_choice = optional_value(*e);
    if (const Value* e = element(6)) r.thinking = optional_value(*e);
    if (const Value* e = element(7)) r.stream = json::read_value<bool>(*e);
    if (const Value* e = element(8)) r.output_config = optional_value(*e);
    if (const Value* e = element(9)) r.temperature = json::read_value<std::optional<double>>(*e);
    return r;
  }

  // Makes an explicit JSON null the same as an absent field for later code.
  static std::optional<Value> optional_value(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return v;
  }

  void check_first(std::vector<std::string>& seen, const RawMember& member) {
    if (std::find(seen.begin(), seen.end(), member.key) != seen.end()) {
      // The empty span puts the position at the start of the repeated value, just after its name
      // and colon, as the value itself is not read.
      reached(member.value.substr(0, 0));
      throw json::ReadError("duplicate field `" + member.key + "`");
    }
    seen.push_back(member.key);
  }

  static void require(const std::vector<std::string>& seen, std::string_view field) {
    if (std::find(seen.begin(), seen.end(), field) == seen.end()) {
      throw json::ReadError("missing field `" + std::string(field) + "`");
    }
  }

  // "recursion limit exceeded" when the value at `pointer` holds a value that was skipped for nesting too deep.
  void refuse_too_deep(const std::string& pointer) const {
    // The lookup is skipped when nothing was deferred, and also when the reader was made without a
    // document, as read_anthropic_message does.
    if (doc_ != nullptr && !doc_->too_deep.empty()) json::check_depth(json::Location{doc_, pointer}, true);
  }

  // Marks everything up to the end of a raw span of the text as read.
  void reached(std::string_view span) {
    // A span at offset 10 with length 4 sets the position to 14. The position can move back: a
    // container is first marked whole, then its members one by one. Spans from outside the text
    // are ignored.
    if (span.data() >= text_.data() && span.data() <= text_.data() + text_.size()) {
      at_ = static_cast<std::size_t>(span.data() - text_.data()) + span.size();
    }
  }

  std::string_view text_;
  const json::Document* doc_;
  std::size_t at_ = 0;
};

std::string with_position(const std::string& message, std::string_view text, std::size_t position) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < position && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return message + " at line " + std::to_string(line) + " column " + std::to_string(position - line_start);
}

// ------------------------------------------------------------------------------------ shadow reader

// A raw value of an accepted body as a generic value (values nested too deep stand as null inside it).
Value raw_to_value(std::string_view raw) {
  // Text that cannot be parsed becomes a null value rather than an error.
  auto doc = json::parse_document(raw, json::ParseOptions{.defer_too_deep = true});
  return doc ? std::move(doc->root) : Value();
}

[[noreturn]] void refuse_raw_type(std::string_view raw, std::string_view expected) {
  // The value is parsed here only so that the error can name the type that was found.
  json::throw_invalid_type(raw_to_value(raw), expected);
}

// Optional text member of a shadow block: null is absent; anything but a string is refused.
std::optional<std::string> shadow_text(std::string_view raw) {
  // The exact comparison works because the scanners skip whitespace before a value starts its
  // span.
  if (raw == "null") return std::nullopt;
  Value v = raw_to_value(raw);
  if (!v.is_string()) json::throw_invalid_type(v, "a string");
  return v.get<std::string>();
}

// The value is not parsed or checked, which keeps the bytes of a tool input as they were sent.
std::optional<std::string_view> shadow_raw(std::string_view raw) {
  if (raw == "null") return std::nullopt;
  return raw;
}

// id and type are decoded copies, while input is a view into the body. Each may be absent, so
// blocks of other kinds can be read too.
struct ShadowBlock {
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::string_view> input;
};

// raw must not be empty, since its first byte chooses the form. The array form is [id, type,
// input] and may be shorter, which leaves the rest absent; a fourth element is refused.
ShadowBlock read_shadow_block(std::string_view raw) {
  ShadowBlock b;
  if (raw.front() == '[') {
    auto elements = raw_array_elements(raw);
    if (elements.size() > 3) throw_invalid_length(elements.size(), "struct ShadowBlock with 3 elements");
    if (elements.size() > 0) b.id = shadow_text(elements[0]);
    if (elements.size() > 1) b.type = shadow_text(elements[1]);
    if (elements.size() > 2) b.input = shadow_raw(elements[2]);
    return b;
  }
  if (raw.front() != '{') refuse_raw_type(raw, "struct ShadowBlock");
  // Runs over the whole object before any member is read, so a repeat is reported ahead of a wrong
  // type.
  refuse_repeated_fields(raw, {"id", "type", "input"});
  for (const auto& m : raw_object_members(raw)) {
    if (m.key == "id") b.id = shadow_text(m.value);
    if (m.key == "type") b.type = shadow_text(m.value);
    if (m.key == "input") b.input = shadow_raw(m.value);
  }
  return b;
}

// The raw content text of each message (none when absent or null).
std::vector<std::optional<std::string_view>> read_shadow_request(std::string_view body) {
  std::string_view raw = json::raw::trim_ws(body);
  // Starting from "null" sends a body without messages down the same path as an explicit null: an
  // empty result, not an error.
  std::string_view raw_messages = "null";
  if (raw.front() == '[') {
    auto elements = raw_array_elements(raw);
    if (elements.size() > 1) throw_invalid_length(elements.size(), "struct ShadowRequest with 1 element");
    if (!elements.empty()) raw_messages = elements[0];
  } else if (raw.front() == '{') {
    refuse_repeated_fields(raw, {"messages"});
    for (const auto& m : raw_object_members(raw)) {
      if (m.key == "messages") raw_messages = m.value;
    }
  } else {
    refuse_raw_type(raw, "struct ShadowRequest");
  }
  std::vector<std::optional<std::string_view>> contents;
  if (raw_messages == "null") return contents;
  if (raw_messages.front() != '[') refuse_raw_type(raw_messages, "a sequence");
  // Each message adds one entry, even without content. A malformed message throws and so fails the
  // whole shadow pass, unlike a malformed block, which read_shadow_blocks absorbs.
  for (std::string_view message : raw_array_elements(raw_messages)) {
    std::optional<std::string_view> content;
    if (message.front() == '[') {
      auto elements = raw_array_elements(message);
      if (elements.size() > 1) throw_invalid_length(elements.size(), "struct ShadowMessage with 1 element");
      if (!elements.empty()) content = shadow_raw(elements[0]);
    } else if (message.front() == '{') {
      refuse_repeated_fields(message, {"content"});
      for (const auto& m : raw_object_members(message)) {
        if (m.key == "content") content = shadow_raw(m.value);
      }
    } else {
      refuse_raw_type(message, "struct ShadowMessage");
    }
    contents.push_back(content);
  }
  return contents;
}

// Gives no blocks for content that is not an array, such as a plain string. One unreadable block
// drops the whole list: a valid tool_use followed by 5 yields nothing for that message, while
// other messages are unaffected.
std::optional<std::vector<ShadowBlock>> read_shadow_blocks(std::string_view raw_content) {
  if (raw_content.front() != '[') return std::nullopt;
  std::vector<ShadowBlock> blocks;
  try {
    for (std::string_view element : raw_array_elements(raw_content)) blocks.push_back(read_shadow_block(element));
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
  return blocks;
}

// ------------------------------------------------------------------------------------ small helpers

using content_block::is_type;
using content_block::string_member;
using content_block::text_block;

// Expects an array. The kept elements are moved into a new list in their old order; a list of
// images alone ends up as an empty array.
void remove_images(Value& list) {
  Value kept = Value::array();
  for (auto& element : list) {
    if (!is_type(element, "image")) kept.push_back(std::move(element));
  }
  list = std::move(kept);
}

}  // namespace

// ------------------------------------------------------------------------------------ canonical request

Result<AnthropicRequest> parse_anthropic_request(std::string_view body) {
  // Values nested too deep are set aside instead of failing the parse, so they are refused only if
  // the reader needs them.
  auto doc = json::parse_document(body, json::ParseOptions{.defer_too_deep = true});
  if (!doc) return std::move(doc).take_error();
  // Declared outside the try block so that the handler can still ask for its position.
  RequestReader reader(body, &*doc);
  try {
    // The trimmed view still points into body, so offsets include leading whitespace and the line
    // and column stay right.
    return reader.request(doc->root, json::raw::trim_ws(body));
  } catch (const json::ReadError& e) {
    return fail(with_position(e.what(), body, reader.position()));
  }
}

Result<AnthropicMessage> read_anthropic_message(const Value& value) {
  // The reader needs raw text beside the tree, so the value is written out first. The string must
  // live as long as the reader. Positions in this generated text mean nothing to a caller, so the
  // error carries none.
  const std::string raw = json::dump(value);
  try {
    return RequestReader(raw).message(value, raw);
  } catch (const json::ReadError& e) {
    return fail(e.what());
  }
}

Value message_to_value(const AnthropicMessage& message) {
  return Value{{"content", message.content}, {"role", message.role}};
}

// Written by hand to fix the order, role before content, whatever order the JSON library gives
// object members. One user message "hi" gives [{"role":"user","content":"hi"}], and an empty list
// gives [].
std::string messages_to_bytes(const std::vector<AnthropicMessage>& messages) {
  std::string out = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"role\":";
    out += json::escape_string(messages[i].role);
    out += ",\"content\":";
    json::dump_to(out, messages[i].content);
    out += '}';
  }
  out += ']';
  return out;
}

// ------------------------------------------------------------------------------------ raw tool inputs

Result<RawToolInputs> shadow_parse_raw_tool_use_inputs(std::string_view body) {
  // The scanner relies on well-formed text; a syntax check is enough (and far cheaper than building a tree).
  if (!Value::accept(body)) {
    // Parses again to obtain the error text. A body that this deferring parse takes, though the
    // plain check refused it, goes on to the scanner.
    auto refused = json::parse_document(body, json::ParseOptions{.defer_too_deep = true});
    if (!refused) return std::move(refused).take_error();
  }
  std::vector<std::optional<std::string_view>> contents;
  try {
    contents = read_shadow_request(body);
  } catch (const json::ReadError& e) {
    return fail(e.what());
  }
  RawToolInputs map;
  for (const auto& content : contents) {
    if (!content) continue;
    auto blocks = read_shadow_blocks(*content);
    if (!blocks) continue;
    for (const auto& block : *blocks) {
      // Only tool_use blocks with both an id and a non-null input are kept. If an id occurs again
      // the later input replaces the earlier one. The bytes are copied, so the map does not depend
      // on body, and an input such as {"x": 1.0} keeps its spacing and its 1.0.
      if (block.type == "tool_use" && block.id && block.input) map[*block.id] = std::string(*block.input);
    }
  }
  return map;
}

// An absent map, an empty map and an unknown id all give nothing. The view points into the map
// held by the context, so it must not be used after that entry is changed or removed.
std::optional<std::string_view> lookup_raw_tool_input(const RequestContext& context, std::string_view tool_use_id) {
  if (!context.raw_tool_inputs || context.raw_tool_inputs->empty()) return std::nullopt;
  auto it = context.raw_tool_inputs->find(std::string(tool_use_id));
  if (it == context.raw_tool_inputs->end()) return std::nullopt;
  return std::string_view(it->second);
}

// ------------------------------------------------------------------------------------ error bodies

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
  }
  return "api_error";
}

Value error_body(ApiErrorKind kind, std::string_view message) {
  return Value{{"type", "error"},
               {"error", {{"type", api_error_kind_name(kind)}, {"message", "Zorvane: " + std::string(message)}}}};
}

Value error_body_openai(ApiErrorKind kind, std::string_view message) {
  // param and code are written as explicit nulls, so the four members are present in each body of
  // this form.
  return Value{{"error",
                {{"message", "Zorvane: " + std::string(message)},
                 {"type", api_error_kind_name(kind)},
                 {"param", nullptr},
                 {"code", nullptr}}}};
}

bool route_uses_openai_error_form(std::string_view path) {
  // The query is cut first because the comparison is exact: "/v1/responses?x=1" matches,
  // "/v1/responses/1" does not.
  path = path.substr(0, path.find('?'));
  return path == "/v1/chat/completions" || path == "/v1/responses" || path == "/v1/models";
}

Value error_body_for_route(std::string_view path, ApiErrorKind kind, std::string_view message) {
  return route_uses_openai_error_form(path) ? error_body_openai(kind, message) : error_body(kind, message);
}

// ------------------------------------------------------------------------------------ content helpers

bool content_block::is_type(const Value& block, std::string_view type) {
  // False for a value that is not an object, or whose type is missing or not a string, so callers
  // may pass any JSON value. A true result also proves that the block is an object.
  const std::string* block_type = string_member(block, "type");
  return block_type != nullptr && *block_type == type;
}

// The pointer leads into object and is valid only while that object lives unchanged.
const Value* content_block::member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* content_block::string_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Takes each element with a string text member without looking at its type, unlike
// extract_content, which wants type "text".
std::string content_block::joined_texts(const Value& list) {
  std::vector<std::string> texts;
  if (list.is_array()) {
    for (const auto& element : list) {
      if (const std::string* text = string_member(element, "text")) texts.push_back(*text);
    }
  }
  return join_texts(texts, "\n");
}

Value content_block::text_block(std::string text) { return Value{{"text", std::move(text)}, {"type", "text"}}; }

Value content_block::tool_use_block(std::string id, std::string name, Value input) {
  return Value{{"id", std::move(id)}, {"input", std::move(input)}, {"name", std::move(name)}, {"type", "tool_use"}};
}

// Empty parts keep their separators: "a", "" and "b" joined with a newline give "a", an empty
// line, then "b".
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A value that cannot be written out gives empty text instead of an exception, so the caller
// cannot tell that failure from a genuinely empty result.
std::string json_text_or_empty(const Value& value) {
  try {
    return json::dump(value);
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> system_text(const std::optional<Value>& system) {
  if (!system) return std::nullopt;
  std::string out;
  if (system->is_string()) {
    out = system->get<std::string>();
  } else if (system->is_array()) {
    out = content_block::joined_texts(*system);
  } else {
    return std::nullopt;
  }
  // Empty text counts as no system prompt. The test is on the joined text, so two blocks with
  // empty texts give a lone newline and still count as present.
  if (out.empty()) return std::nullopt;
  return out;
}

ExtractedContent extract_content(const Value& content) {
  ExtractedContent out;
  if (content.is_null()) return out;
  if (content.is_string()) {
    out.text = content.get<std::string>();
    return out;
  }
  if (!content.is_array()) {
    // Content that is neither null, a string nor an array is passed on as its JSON text, so an
    // object is not lost.
    out.text = json::dump(content);
    return out;
  }
  // Only images whose source holds a string data member are collected; others are passed over
  // silently. The block must be an object, which is_type has shown at both call sites.
  auto add_image = [&](const Value& block) {
    auto source = block.find("source");
    if (source == block.end()) return;
    if (const std::string* data = string_member(*source, "data")) out.images.push_back(*data);
  };
  std::vector<std::string> texts;
  for (const auto& block : content) {
    if (is_type(block, "text")) {
      if (const std::string* text = string_member(block, "text")) texts.push_back(*text);
    } else if (is_type(block, "image")) {
      add_image(block);
    } else if (is_type(block, "tool_result")) {
      auto inner = block.find("content");
      // Only images are taken from a tool result. Its text is not added to out.text, and a result
      // whose content is a plain string adds nothing.
      if (inner == block.end() || !inner->is_array()) continue;
      for (const auto& element : *inner) {
        if (is_type(element, "image")) add_image(element);
      }
    }
  }
  out.text = join_texts(texts, "\n");
  return out;
}

// Numbers become their JSON text, so 5 gives "5". Null, booleans, arrays and objects give an empty
// string, the same as a missing value.
std::string cf_content_value_to_text(const Value* value) {
  if (value == nullptr) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return json::dump(*value);
  return "";
}

// Removes images at the two levels extract_content looks at: the message's own list and the lists
// inside tool results. Both are edited in place, so call extract_content first if the images are
// still needed.
void strip_images(AnthropicRequest& request) {
  for (auto& message : request.messages) {
    if (!message.content.is_array()) continue;
    remove_images(message.content);
    for (auto& block : message.content) {
      if (!is_type(block, "tool_result")) continue;
      auto inner = block.find("content");
      if (inner != block.end() && inner->is_array()) remove_images(*inner);
    }
  }
}

// Tools without a string name are skipped, so an index here need not match the index in the
// request. Repeated names are kept.
std::vector<std::string> declared_tool_names(const AnthropicRequest& request) {
  std::vector<std::string> names;
  if (!request.tools || !request.tools->is_array()) return names;
  for (const auto& tool : *request.tools) {
    if (const std::string* name = string_member(tool, "name")) names.push_back(*name);
  }
  return names;
}

std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, which leaves one count
    // per code point. For the bytes C3 A9, C3 masks to C0 and counts, A9 masks to 80 and does not,
    // giving 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string new_prefixed_id(std::string_view prefix) { return std::string(prefix) + util::uuid_v4(); }

// ------------------------------------------------------------------------------------ non-streamed reply

Value from_openai_compatible_chat_response(std::string_view model, const Value& reply,
                                           const std::vector<std::string>& declared_tool_names,
                                           std::uint64_t fallback_input_tokens, std::uint64_t fallback_output_tokens) {
  // The declared tool names go into reading the reply, and both the blocks and the stop reason
  // below are drawn from this one answer, so they agree with each other.
  const EngineReplyAnswer answer = read_engine_reply_answer(reply, declared_tool_names);

  // The order of the blocks is fixed: thinking, then text, then tool calls.
  Value blocks = Value::array();
  if (answer.reasoning) blocks.push_back(Value{{"thinking", *answer.reasoning}, {"type", "thinking"}});
  if (!answer.text.empty() && !answer.content_call) blocks.push_back(text_block(answer.text));
  const std::vector<EngineToolCall> calls = engine_tool_calls(answer, "toolu_");
  for (const EngineToolCall& call : calls) {
    blocks.push_back(content_block::tool_use_block(call.id, call.name, call.input));
  }
  // Keeps the content list from being empty when the reply has no reasoning, text or calls.
  if (blocks.empty()) blocks.push_back(text_block(""));

  std::string stop_reason = "end_turn";
  // Tool calls take precedence: a reply with calls reports tool_use even if the engine finished
  // with "length".
  if (!calls.empty()) {
    stop_reason = "tool_use";
  } else if (const std::string* finish = engine_finish_reason(answer); finish != nullptr && *finish == "length") {
    stop_reason = "max_tokens";
  }

  const EngineUsage engine_usage = read_engine_usage(reply);
  // Each count falls back on its own, so a reply that reports only prompt tokens still gets the
  // caller's estimate for output tokens.
  const std::uint64_t input_tokens = engine_usage.prompt_tokens.value_or(fallback_input_tokens);
  const std::uint64_t output_tokens = engine_usage.completion_tokens.value_or(fallback_output_tokens);
  Value usage = {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
  if (engine_usage.cached_tokens) usage["cache_read_input_tokens"] = *engine_usage.cached_tokens;
  if (answer.reasoning) {
    const std::size_t reasoning_chars = count_chars(*answer.reasoning);
    // Counts the answer text even when content_call kept it out of the blocks above.
    const std::size_t answer_chars = count_chars(answer.text);
    // With no characters on either side there is nothing to split by, so both fields are left out.
    if (reasoning_chars + answer_chars != 0) {
      const std::uint64_t reasoning_tokens = reasoning_token_share(output_tokens, reasoning_chars, answer_chars);
      usage["reasoning_output_tokens"] = reasoning_tokens;
      // Taking the remainder makes the two parts add up to output_tokens: with 100 tokens and a
      // share of 30, the answer gets 70. The share must not exceed the total, since the unsigned
      // subtraction would wrap.
      usage["answer_output_tokens"] = output_tokens - reasoning_tokens;
    }
  }

  // The model is the name the caller passed, not one read from the reply. The id is made anew on
  // each call, so converting the same reply twice gives two different messages.
  return Value{{"content", std::move(blocks)},
               {"id", new_prefixed_id("msg_")},
               {"model", std::string(model)},
               {"role", "assistant"},
               {"stop_reason", std::move(stop_reason)},
               {"stop_sequence", nullptr},
               {"type", "message"},
               {"usage", std::move(usage)}};
}

}  // namespace zv::protocol
