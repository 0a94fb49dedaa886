#include "protocol/anthropic_request.hpp"

#include <algorithm>

#include "json/member_spans.hpp"
#include "json/raw_scan.hpp"
#include "protocol/content.hpp"
#include "protocol/request_members.hpp"
#include "protocol/user_turns.hpp"

namespace zv::protocol {

namespace {

using json::Value;

// Members are taken in the order written, as a streaming reader meets them: a repeated field or a value of the
// wrong type is reported where it stands, a missing field after the closing brace. The reader follows the raw
// text so that an error can name the line and column where reading stopped.

constexpr std::string_view kMessageName = "struct AnthropicMessage";
constexpr std::string_view kRequestName = "struct AnthropicRequest";
constexpr std::string_view kRequestFields[] = {"model",       "max_tokens", "messages", "system",        "tools",
                                               "tool_choice", "thinking",   "stream",   "output_config", "temperature"};
// Not a field of the request, and read by the body reader; given twice, which one the client meant is unknown.
constexpr std::string_view kThreadMember = "thread";

// The block kind that carries a text; blocks of other kinds pass as they are. A message's blocks need a string "type"
// (one without is skipped on the way to the engine); the blocks of a system prompt and of a tool result give their
// text whatever their type.
constexpr std::string_view kTextKinds[] = {"text"};
constexpr std::string_view kWholeContent = "a string or an array of content blocks";
constexpr content_block::PartKinds kBlocks{"a content block", kWholeContent, kTextKinds};
constexpr content_block::PartKinds kTextBlocks{"a content block", kWholeContent, kTextKinds,
                                               content_block::any_element};

// Members beside the fields that are checked, though not kept: the engine would run without what they ask for.
constexpr CheckedMember kCheckedMembers[] = {
    {"stop_sequences", MemberShape::strings}, {"top_p", MemberShape::number}, {"metadata", MemberShape::object}};
constexpr MemberShape kToolsShape = MemberShape::named_tools;
constexpr MemberShape kToolChoiceShape = MemberShape::string_or_object;

bool is_request_field(std::string_view key) {
  return std::find(std::begin(kRequestFields), std::end(kRequestFields), key) != std::end(kRequestFields);
}

const CheckedMember* checked_member(std::string_view key) {
  for (const CheckedMember& checked : kCheckedMembers) {
    if (checked.name == key) return &checked;
  }
  return nullptr;
}

// Where a message's content would reach the engine as less than it holds: a value that is neither null, a string
// nor a list, or the first such block in it or in a tool result's content inside it
// (content_block::mistyped_content); the pointer is relative to the content. `turn`, for a user's message: receives,
// from the same look at each block, the blocks that do not reach the engine.
std::optional<content_block::FieldFault> mistyped_message_content(const Value& content, UserTurn* turn = nullptr) {
  if (!content.is_array()) return content_block::mistyped_content(content, kBlocks);
  for (std::size_t i = 0; i < content.size(); ++i) {
    const Value& block = content[i];
    const std::string* type = nullptr;
    auto fault = content_block::mistyped_part(block, kBlocks, &type);
    // A text block that passes holds a string text, and reaches the engine.
    if (!fault && turn != nullptr && type != nullptr && *type != "text") {
      record_part(*turn, read_engine_part(block, *type), i);
    }
    if (!fault && content_block::is_type(block, "tool_result")) {
      if (const Value* inner = content_block::member(block, "content")) {
        fault = content_block::mistyped_content(*inner, kTextBlocks);
        if (fault) content_block::prefix_pointer(*fault, "/content");
      }
    }
    if (fault) return std::move(content_block::prefix_pointer(*fault, json::pointer_append("", i)));
  }
  return std::nullopt;
}

// Which of the members of an object that a reader takes, as written, give a key that is given again after them, and
// how many times that key was given before: the tree holds the last value of a repeated key, the document the earlier
// ones in order. Only the few keys the reader takes are counted.
class MemberOccurrences {
 public:
  template <class Taken>
  MemberOccurrences(const std::vector<json::raw::Member>& members, bool repeats_possible, Taken&& taken) {
    if (!repeats_possible) return;
    occurrence_.resize(members.size());
    std::vector<std::pair<std::string_view, std::size_t>> given;
    const auto count = [&](std::string_view key) -> std::size_t& {
      for (auto& [name, times] : given) {
        if (name == key) return times;
      }
      return given.emplace_back(key, 0).second;
    };
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (taken(members[i].key)) occurrence_[i] = count(members[i].key)++;
    }
    later_.resize(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (taken(members[i].key)) later_[i] = occurrence_[i] + 1 < count(members[i].key);
    }
  }
  bool repeated_later(std::size_t i) const { return i < later_.size() && later_[i]; }
  std::size_t occurrence(std::size_t i) const { return occurrence_[i]; }

 private:
  std::vector<std::size_t> occurrence_;
  std::vector<bool> later_;
};

class RequestReader {
 public:
  // `doc` (when given) is where the values come from: it knows the values that were skipped for nesting too deep
  // (members the request does not read may hold them, the fields it reads may not) and keeps the earlier values of
  // repeated keys.
  explicit RequestReader(std::string_view text, json::Document* doc = nullptr) : text_(text), doc_(doc) {}

  // One past the last byte read when an error was raised.
  std::size_t position() const { return at_; }

  // Reads the request, moving its values out of `v`: a refusal costs no copy of what came before it.
  AnthropicRequest request(Value& v, std::string_view raw) {
    if (v.is_array()) return request_array(v, raw);
    reached(raw);
    if (!v.is_object()) json::throw_invalid_type(v, kRequestName);
    AnthropicRequest r;
    std::vector<std::string> seen;
    const auto members = json::raw::object_members(raw);
    const MemberOccurrences occurrences(members, repeats_possible(), [](std::string_view key) {
      return is_request_field(key) || checked_member(key) != nullptr;
    });
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& m = members[i];
      if (!is_request_field(m.key)) {
        if (m.key == kThreadMember) check_first(seen, m);
        if (const CheckedMember* checked = checked_member(m.key)) {
          check(member_value(v, members, occurrences, i), m.value, json::pointer_append("", m.key), checked->shape);
        }
        continue;
      }
      check_first(seen, m);
      reached(m.value);
      Value& value = member_value(v, members, occurrences, i);
      const std::string pointer = json::pointer_append("", m.key);
      if (m.key != "messages") refuse_too_deep(v.at(m.key));
      if (m.key == "model") r.model = json::read_value<std::string>(value);
      if (m.key == "max_tokens") r.max_tokens = json::read_value<std::optional<std::uint32_t>>(value);
      if (m.key == "messages") r.messages = messages(value, m.value, pointer);
      if (m.key == "system") r.system = system(value, m.value, pointer);
      if (m.key == "tools") r.tools = checked_value(value, m.value, pointer, kToolsShape);
      if (m.key == "tool_choice") r.tool_choice = checked_value(value, m.value, pointer, kToolChoiceShape);
      if (m.key == "thinking") r.thinking = optional_value(value);
      if (m.key == "stream") r.stream = json::read_value<bool>(value);
      if (m.key == "output_config") r.output_config = optional_value(value);
      if (m.key == "temperature") r.temperature = json::read_value<std::optional<double>>(value);
    }
    reached(raw);
    require(seen, "model");
    require(seen, "messages");
    return r;
  }

  // Reads one message, moving its content out of `v`; with `take` false only checks it, leaving `v` whole.
  // `content_fault`: what the check of its content found already, when it was checked before.
  AnthropicMessage message(Value& v, std::string_view raw, const std::string& pointer = {}, bool take = true,
                           const std::optional<content_block::FieldFault>* content_fault = nullptr) {
    AnthropicMessage m;
    reached(raw);
    if (v.is_array()) {
      if (v.size() != 2) json::throw_invalid_length(v.size(), "struct AnthropicMessage with 2 elements");
      refuse_too_deep(v[0]);
      const std::vector<std::string_view> raw_elements = json::raw::array_elements(raw);
      m.role = role(v[0], raw_elements.empty() ? raw : raw_elements[0], json::pointer_append(pointer, 0));
      refuse_too_deep(v[1]);
      if (auto fault = mistyped_message_content(v[1])) {
        refuse(content_block::prefix_pointer(*fault, "/1"), raw, pointer);
      }
      if (auto fault = content_block::empty_user_turn(m.role, &v[1], kBlocks, "/1")) refuse(*fault, raw, pointer);
      if (take) m.content = std::move(v[1]);
      return m;
    }
    if (!v.is_object()) json::throw_invalid_type(v, kMessageName);
    std::vector<std::string> seen;
    Value* content = nullptr;
    const auto members = json::raw::object_members(raw);
    const MemberOccurrences occurrences(members, repeats_possible(),
                                        [](std::string_view key) { return key == "role" || key == "content"; });
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& member = members[i];
      if (member.key != "role" && member.key != "content") continue;
      check_first(seen, member);
      reached(member.value);
      Value& value = member_value(v, members, occurrences, i);
      refuse_too_deep(v.at(member.key));
      if (member.key == "role") m.role = role(value, member.value, json::pointer_append(pointer, "role"));
      if (member.key == "content") {
        content = &value;
        auto fault = content_fault != nullptr ? *content_fault : mistyped_message_content(*content);
        if (fault) refuse(std::move(*fault), member.value, json::pointer_append(pointer, "content"));
      }
    }
    reached(raw);
    require(seen, "role");
    // Named, as every message's content is needed: a user's turn without it would be gone.
    if (content == nullptr) throw json::ReadError(content_block::FieldFault{pointer, "missing field `content`"}.text());
    if (auto fault = content_block::empty_user_turn(m.role, content, kBlocks)) refuse(*fault, raw, pointer);
    if (take) m.content = std::move(*content);
    return m;
  }

  // Reads only message `index` of a request that is an object, without taking anything: where a request in the
  // plain shape is refused, whose other members and earlier messages were found sound already (`content_fault`:
  // what the check of that message's content found).
  void check_message(Value& v, std::string_view raw, std::size_t index,
                     const std::optional<content_block::FieldFault>& content_fault) {
    const std::string pointer = json::pointer_append(json::pointer_append("", "messages"), index);
    const std::string_view message_raw = json::raw::value_at(raw, pointer);
    if (!message_raw.empty()) message(v["messages"][index], message_raw, pointer, /*take=*/false, &content_fault);
  }

 private:
  std::vector<AnthropicMessage> messages(Value& v, std::string_view raw, const std::string& pointer) {
    if (!v.is_array()) json::throw_invalid_type(v, "a sequence");
    std::vector<std::string_view> raw_elements = json::raw::array_elements(raw);
    std::vector<AnthropicMessage> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      out.push_back(message(v[i], i < raw_elements.size() ? raw_elements[i] : std::string_view(),
                            json::pointer_append(pointer, i)));
    }
    return out;
  }

  AnthropicRequest request_array(Value& v, std::string_view raw) {
    constexpr std::string_view shape = "struct AnthropicRequest with 10 elements";
    std::vector<std::string_view> raw_elements = json::raw::array_elements(raw);
    if (v.size() < 3 || v.size() > 10) {
      reached(v.size() > 10 ? raw_elements[10] : raw);
      json::throw_invalid_length(v.size(), shape);
    }
    auto element = [&](std::size_t i) -> Value* {
      if (i >= v.size()) return nullptr;
      reached(raw_elements[i]);
      refuse_too_deep(v[i]);
      return &v[i];
    };
    AnthropicRequest r;
    r.model = json::read_value<std::string>(*element(0));
    r.max_tokens = json::read_value<std::optional<std::uint32_t>>(*element(1));
    reached(raw_elements[2].substr(0, 0));
    r.messages = messages(v[2], raw_elements[2], json::pointer_append("", 2));
    if (Value* e = element(3)) r.system = system(*e, raw_elements[3], json::pointer_append("", 3));
    if (Value* e = element(4)) r.tools = checked_value(*e, raw_elements[4], json::pointer_append("", 4), kToolsShape);
    if (Value* e = element(5)) {
      r.tool_choice = checked_value(*e, raw_elements[5], json::pointer_append("", 5), kToolChoiceShape);
    }
    if (Value* e = element(6)) r.thinking = optional_value(*e);
    if (Value* e = element(7)) r.stream = json::read_value<bool>(*e);
    if (Value* e = element(8)) r.output_config = optional_value(*e);
    if (Value* e = element(9)) r.temperature = json::read_value<std::optional<double>>(*e);
    return r;
  }

  // Whether a key may be given twice in the values read: only when their document saw a repeat (without one, the
  // text is a value's own, written from a tree, which never repeats a key).
  bool repeats_possible() const { return doc_ != nullptr && !doc_->duplicate_keys.empty(); }

  // The value of members[i] of `object`. The tree keeps the last of repeated keys, while members are read in
  // the order written, so the value of a key that is repeated later is one the document kept aside.
  Value& member_value(Value& object, const std::vector<json::raw::Member>& members,
                      const MemberOccurrences& occurrences, std::size_t i) {
    Value* earlier = occurrences.repeated_later(i)
                         ? doc_->earlier_value(object, members[i].key, occurrences.occurrence(i))
                         : nullptr;
    return earlier != nullptr ? *earlier : object.at(members[i].key);
  }

  // The system prompt: a string or text blocks.
  std::optional<Value> system(Value& v, std::string_view raw, const std::string& pointer) {
    if (auto fault = content_block::mistyped_content(v, kTextBlocks)) refuse(*fault, raw, pointer);
    return optional_value(v);
  }

  // A message's role: a string, refused by its name where it stands otherwise.
  std::string role(const Value& v, std::string_view raw, const std::string& pointer) {
    if (!v.is_string()) refuse(content_block::invalid_type(v, "", "a string"), raw, pointer);
    return v.get<std::string>();
  }

  // A member the engine body carries or that is only checked, refused by its name when not of its shape.
  void check(const Value& v, std::string_view raw, const std::string& pointer, MemberShape shape) {
    if (auto fault = mistyped_member(v, "", shape)) refuse(*fault, raw, pointer);
  }
  std::optional<Value> checked_value(Value& v, std::string_view raw, const std::string& pointer, MemberShape shape) {
    check(v, raw, pointer, shape);
    return optional_value(v);
  }

  // Refuses a value at fault inside the value whose raw text is `raw` and whose pointer is `pointer`, naming its
  // field; reading stops at the end of the innermost object or array around it.
  [[noreturn]] void refuse(content_block::FieldFault fault, std::string_view raw, const std::string& pointer) {
    reached(raw.substr(0, json::enclosing_end(raw, fault.pointer)));
    throw json::ReadError(content_block::prefix_pointer(fault, pointer).text());
  }

  static std::optional<Value> optional_value(Value& v) {
    if (v.is_null()) return std::nullopt;
    return std::move(v);
  }

  void check_first(std::vector<std::string>& seen, const json::raw::Member& member) {
    if (std::find(seen.begin(), seen.end(), member.key) != seen.end()) {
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

  // "recursion limit exceeded" when the value is or holds a value that was skipped for nesting too deep. A member is
  // checked at its place in its object, which is marked when any of its repeats was.
  void refuse_too_deep(const Value& value) const { json::check_depth(value, json::Location(doc_), /*or_inside=*/true); }

  // Marks everything up to the end of a raw span of the text as read.
  void reached(std::string_view span) {
    if (span.data() >= text_.data() && span.data() <= text_.data() + text_.size()) {
      at_ = static_cast<std::size_t>(span.data() - text_.data()) + span.size();
    }
  }

  std::string_view text_;
  json::Document* doc_;
  std::size_t at_ = 0;
};

// Whether `object`, a value of `doc`, was given a key more than once that `read` reads.
template <class Read>
bool repeats_read_member(const json::Document& doc, const Value& object, Read&& read) {
  const std::vector<std::string>* repeated = doc.repeated_keys(object);
  return repeated != nullptr && std::any_of(repeated->begin(), repeated->end(), read);
}

// Whether the positioned reader reads every occurrence of a member of the request (a field, a checked member, the
// thread) or of a message: a repeat of any other key changes nothing it reads.
bool read_request_member(std::string_view key) {
  return is_request_field(key) || checked_member(key) != nullptr || key == kThreadMember;
}
bool read_message_member(std::string_view key) { return key == "role" || key == "content"; }

// The request of a body in the plain shape (an object, every message an object, no key that the reader reads given
// twice, nothing it reads nested too deep), with the values moved out of the tree; none when the shape is another or
// any field is refused, and the positioned reader above then reads it again to say where. Every check runs before the
// first value is moved, so the tree is still whole for that second reading. `refused`: the message refused, when
// the request was refused for one of its messages and for nothing else before it, and what the check of its content
// found.
struct RefusedMessage {
  std::optional<std::size_t> index;
  std::optional<content_block::FieldFault> content_fault;
};
// `turns`, when given, receives the request's user messages (anthropic_user_turns) as the blocks are checked.
std::optional<AnthropicRequest> read_plain_request(Value& root, const json::Document& doc, RefusedMessage& refused,
                                                   UserTurns* turns) {
  if (!root.is_object() || repeats_read_member(doc, root, read_request_member)) return std::nullopt;
  auto field = [&](std::string_view name) -> Value* {
    auto it = root.find(name);
    return it == root.end() ? nullptr : &*it;
  };
  const auto holds_too_deep = [&](const Value* v) { return v != nullptr && doc.skipped_too_deep(*v, true); };
  for (std::string_view name : kRequestFields) {
    if (name != "messages" && holds_too_deep(field(name))) return std::nullopt;
  }
  Value* messages = field("messages");
  Value* model = field("model");
  if (messages == nullptr || model == nullptr || !messages->is_array()) return std::nullopt;
  if (const Value* system = field("system");
      system != nullptr && content_block::mistyped_content(*system, kTextBlocks)) {
    return std::nullopt;
  }
  const auto mistyped = [&](std::string_view name, MemberShape shape) {
    const Value* v = field(name);
    return v != nullptr && mistyped_member(*v, "", shape);
  };
  if (mistyped("tools", kToolsShape) || mistyped("tool_choice", kToolChoiceShape) ||
      first_mistyped_member(root, kCheckedMembers)) {
    return std::nullopt;
  }
  AnthropicRequest r;
  try {
    r.model = json::read_value<std::string>(*model);
    if (const Value* v = field("max_tokens")) r.max_tokens = json::read_value<std::optional<std::uint32_t>>(*v);
    if (const Value* v = field("stream")) r.stream = json::read_value<bool>(*v);
    if (const Value* v = field("temperature")) r.temperature = json::read_value<std::optional<double>>(*v);
    r.messages.reserve(messages->size());
    for (const Value& message : *messages) {
      refused.index = r.messages.size();
      if (!message.is_object()) return std::nullopt;
      if (repeats_read_member(doc, message, read_message_member)) {
        refused.index.reset();  // each of its repeats is read in turn
        return std::nullopt;
      }
      auto role = message.find("role");
      auto content = message.find("content");
      if ((role != message.end() && holds_too_deep(&*role)) ||
          (content != message.end() && holds_too_deep(&*content))) {
        refused.index.reset();
        return std::nullopt;
      }
      UserTurn* turn = nullptr;
      if (turns != nullptr && role != message.end() && role->is_string() &&
          role->get_ref<const std::string&>() == "user") {
        const std::size_t index = r.messages.size();
        turn = &turns->turns.emplace_back(UserTurn{json::pointer_append(turns->list_pointer, index), index, {}});
      }
      refused.content_fault = content != message.end() ? mistyped_message_content(*content, turn) : std::nullopt;
      if (role == message.end() || content == message.end() || refused.content_fault) return std::nullopt;
      r.messages.push_back(AnthropicMessage{json::read_value<std::string>(*role), Value()});
      if (content_block::empty_user_turn(r.messages.back().role, &*content, kBlocks)) return std::nullopt;
    }
    refused.index.reset();
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < r.messages.size(); ++i) r.messages[i].content = std::move((*messages)[i]["content"]);
  auto take = [&](std::string_view name) -> std::optional<Value> {
    Value* v = field(name);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return std::move(*v);
  };
  r.system = take("system");
  r.tools = take("tools");
  r.tool_choice = take("tool_choice");
  r.thinking = take("thinking");
  r.output_config = take("output_config");
  return r;
}

std::string with_position(const std::string& message, std::string_view text, std::size_t position) {
  const json::TextPosition at = json::text_position(text, position);
  return message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

}  // namespace

namespace {

// What a block member that must be text or null holds: absent or null gives none, text gives it, anything
// else makes the block unreadable (false).
bool text_member(const Value::object_t& block, const char* key, std::optional<std::string_view>& out) {
  auto it = block.find(key);
  if (it == block.end() || it->second.is_null()) return true;
  if (!it->second.is_string()) return false;
  out = it->second.get_ref<const std::string&>();
  return true;
}

// The members that lead the raw reading to the inputs: of the request, of a message, of a block.
bool leads_to_inputs_from_request(std::string_view key) { return key == "messages"; }
bool leads_to_inputs_from_message(std::string_view key) { return key == "content"; }
bool leads_to_inputs_from_block(std::string_view key) { return key == "id" || key == "type" || key == "input"; }

// The raw tool inputs from the parse that builds the request, whose "input" members were spanned: the same
// map as shadow_parse_raw_tool_use_inputs gives for a body in the plain shape (an object, messages that are
// objects, blocks that are not arrays, none of the members that lead to the inputs given twice or nested too deep).
// None for any other shape, which that raw reading then decides, its errors included.
std::optional<RawToolInputs> raw_tool_inputs_from_parse(const json::Document& doc, const json::MemberSpans& spans,
                                                        std::string_view body) {
  if (!doc.root.is_object() || repeats_read_member(doc, doc.root, leads_to_inputs_from_request)) return std::nullopt;
  // A value skipped for its depth stands as null in the tree, where the raw reading sees what was written.
  const auto skipped = [&](const Value& v) { return doc.skipped_too_deep(v); };
  RawToolInputs map;
  auto messages = doc.root.find("messages");
  if (messages != doc.root.end() && skipped(*messages)) return std::nullopt;
  if (messages == doc.root.end() || messages->is_null()) return map;
  if (!messages->is_array()) return std::nullopt;
  std::vector<std::pair<std::string_view, std::string_view>> found;
  for (const Value& message : *messages) {
    if (skipped(message) || !message.is_object() || repeats_read_member(doc, message, leads_to_inputs_from_message)) {
      return std::nullopt;
    }
    auto content = message.find("content");
    if (content != message.end() && skipped(*content)) return std::nullopt;
    if (content == message.end() || !content->is_array()) continue;
    // A block that cannot be read takes its whole content list with it, as in the raw reading.
    found.clear();
    bool readable = true;
    for (const Value& block : *content) {
      if (skipped(block) || block.is_array() || repeats_read_member(doc, block, leads_to_inputs_from_block)) {
        return std::nullopt;
      }
      const auto* members = block.is_object() ? &block.get_ref<const Value::object_t&>() : nullptr;
      if (members != nullptr && std::any_of(members->begin(), members->end(), [&](const auto& member) {
            return leads_to_inputs_from_block(member.first) && skipped(member.second);
          })) {
        return std::nullopt;
      }
      std::optional<std::string_view> id;
      std::optional<std::string_view> type;
      if (members == nullptr || !text_member(*members, "id", id) || !text_member(*members, "type", type)) {
        readable = false;
        break;
      }
      auto input = members->find("input");
      if (type != "tool_use" || !id || input == members->end() || input->second.is_null()) continue;
      auto span = spans.find(members);
      if (span == spans.end() || span->second.end > body.size()) return std::nullopt;
      found.emplace_back(*id, body.substr(span->second.begin, span->second.end - span->second.begin));
    }
    if (!readable) continue;
    for (const auto& [id, raw] : found) map[std::string(id)] = std::string(raw);
  }
  return map;
}

// `turns`, when given, receives the request's user messages.
Result<AnthropicRequest> read_request(json::Document& doc, std::string_view body, UserTurns* turns = nullptr) {
  RefusedMessage refused;
  UserTurns plain_turns{"/messages", {}};
  if (auto plain = read_plain_request(doc.root, doc, refused, turns != nullptr ? &plain_turns : nullptr)) {
    if (turns != nullptr) *turns = std::move(plain_turns);
    return std::move(*plain);
  }
  RequestReader reader(body, &doc);
  try {
    // A refused message of a plain request is all that stands between it and being read: the reader that says
    // where reads that message alone rather than the whole request again.
    if (refused.index) reader.check_message(doc.root, json::raw::trim_ws(body), *refused.index, refused.content_fault);
    AnthropicRequest request = reader.request(doc.root, json::raw::trim_ws(body));
    if (turns != nullptr) *turns = anthropic_user_turns(request);
    return request;
  } catch (const json::ReadError& e) {
    return fail(with_position(e.what(), body, reader.position()));
  }
}

}  // namespace

Result<AnthropicRequest> parse_anthropic_request(std::string_view body) {
  auto doc = json::parse_document(body, json::ParseOptions{.defer_too_deep = true});
  if (!doc) return std::move(doc).take_error();
  return read_request(*doc, body);
}

Result<AnthropicMessage> read_anthropic_message(const Value& value) {
  const std::string raw = json::dump(value);
  Value own = value;
  try {
    return RequestReader(raw).message(own, raw);
  } catch (const json::ReadError& e) {
    return fail(e.what());
  }
}

Value message_to_value(const AnthropicMessage& message) {
  return Value{{"content", message.content}, {"role", message.role}};
}

std::string messages_to_bytes(std::span<const AnthropicMessage> messages) {
  // Sized first, so that a large conversation's text is made once rather than grown by doubling.
  constexpr std::string_view kFrame = R"({"role":,"content":},)";
  std::size_t size = 2;
  for (const auto& message : messages) {
    size += kFrame.size() + json::escape_string(message.role).size() + json::dump_size(message.content);
  }
  std::string out;
  out.reserve(size);
  out += '[';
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

Result<AnthropicBody> parse_anthropic_body(std::string_view body) {
  json::MemberSpans input_spans;
  auto doc = json::parse_document(body, json::ParseOptions{.defer_too_deep = true}, "input", input_spans);
  if (!doc) return std::move(doc).take_error();
  // The raw inputs first: reading the request moves the values out of the tree.
  auto raw = raw_tool_inputs_from_parse(*doc, input_spans, body);
  UserTurns turns;
  auto request = read_request(*doc, body, &turns);
  if (!request) return std::move(request).take_error();
  AnthropicBody out{std::move(request).value(), {}, std::nullopt, std::move(turns), std::nullopt};
  // Reading the request leaves the members other than its fields in the tree.
  if (auto thread = doc->root.find(kThreadMember); thread != doc->root.end() && !thread->is_null()) {
    out.thread = std::move(*thread);
  }
  if (raw) {
    out.raw_tool_inputs = std::move(*raw);
    return out;
  }
  auto scanned = shadow_parse_raw_tool_use_inputs(body);
  if (scanned) {
    out.raw_tool_inputs = std::move(scanned).value();
  } else {
    out.raw_tool_inputs_error = scanned.error();
  }
  return out;
}

}  // namespace zv::protocol
