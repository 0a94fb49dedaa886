/*
 * Trimming, marker checks and JSON parsing combine here to pull tool calls and reasoning out of
 * answer text. The marker checks and the think split first step over leading Unicode white space,
 * which is decoded code point by code point. A JSON call passes from the trimmed text through the
 * parser to the name check, and its arguments are normalised on the way. Nothing is kept between
 * calls, and the trimming functions return views into the caller's text, so that text must outlive
 * them.
 */
#include "tool_markup.hpp"

#include <algorithm>
#include <cstdint>

namespace zv {

namespace {

using json::Value;

constexpr std::string_view kToolCallOpen = "<tool_call>";
constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kToolCallClose = "</tool_call>";
constexpr std::string_view kFunctionClose = "</function>";
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

// Decodes the code point starting at `i`; invalid bytes come back as U+FFFD with length 1.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  // Reading through unsigned char keeps bytes above 0x7F from turning negative where char is
  // signed, which would upset the shifts and comparisons below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // The lead byte's high bits give the sequence length; 0 marks a continuation byte or another
  // byte that cannot start a sequence. For E3 80 80, n is 3, the lead contributes 3, and two
  // shifts by six bits give 0x3000, the ideographic space.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // The size test comes before any continuation byte is read, so a sequence cut off at the end of
  // the text is not read past its end.
  if (n == 0 || i + n > s.size()) {
    length = 1;
    return 0xFFFD;
  }
  std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  length = n;
  return cp;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool starts_with_marker_or_is_its_beginning(std::string_view t, std::string_view marker) {
  // Text no longer than the marker must be a beginning of it, so "<tool" passes and "<tox" does
  // not; longer text must contain the whole marker at its start.
  if (t.size() <= marker.size()) return marker.substr(0, t.size()) == t;
  return t.substr(0, marker.size()) == marker;
}

}  // namespace

// Invalid bytes decode to U+FFFD, which is not white space, so trimming stops in front of them and
// leaves them in the result.
std::string_view trim_start_whitespace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, i, length))) break;
    i += length;
  }
  return text.substr(i);
}

std::string_view trim_whitespace(std::string_view text) {
  text = trim_start_whitespace(text);
  // UTF-8 is decoded forwards here, so the end is found by remembering where the last non-space
  // code point stopped. For "a b " it moves to 1, then to 3, and the result is "a b"; blank text
  // leaves it at 0 and gives an empty view.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    bool space = is_white_space(decode_at(text, i, length));
    i += length;
    if (!space) end = i;
  }
  return text.substr(0, end);
}

bool is_plausible_tool_markup_prefix(std::string_view text) {
  std::string_view t = trim_start_whitespace(text);
  if (t.empty() || t.front() == '{') return true;
  return starts_with_marker_or_is_its_beginning(t, kToolCallOpen) ||
         starts_with_marker_or_is_its_beginning(t, kFunctionOpen);
}

bool is_unparsed_tool_markup(std::string_view text) {
  std::string_view t = trim_start_whitespace(text);
  return t.starts_with(kToolCallOpen) || t.starts_with(kFunctionOpen);
}

std::optional<std::string> trailing_prose_after_tool_markup(std::string_view text) {
  if (!is_unparsed_tool_markup(text)) return std::nullopt;
  std::size_t end = 0;
  bool found = false;
  // Both closing markers are searched from the back and the later end wins, so in
  // "</function></tool_call> Done" the cut falls after "</tool_call>" and leaves "Done". Offsets
  // refer to the untrimmed text, as does the final substr.
  for (std::string_view marker : {kToolCallClose, kFunctionClose}) {
    std::size_t at = text.rfind(marker);
    if (at == std::string_view::npos) continue;
    end = std::max(end, at + marker.size());
    found = true;
  }
  if (!found) return std::string();
  return std::string(trim_start_whitespace(text.substr(end)));
}

Value parse_openai_tool_call_arguments(const Value& function) {
  if (function.is_object()) {
    auto it = function.find("arguments");
    if (it != function.end()) {
      // An empty object falls through to the shared return, which yields an equal empty object.
      if (it->is_object() && !it->empty()) return *it;
      if (it->is_string()) {
        auto parsed = json::parse(it->get_ref<const std::string&>());
        // The parsed value is not required to be an object: the string "[1]" comes back as an
        // array, so callers must not assume members.
        return parsed ? std::move(*parsed) : Value::object();
      }
    }
  }
  return Value::object();
}

std::optional<TextToolCall> json_object_as_tool_call(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return std::nullopt;
  return TextToolCall{name->get<std::string>(), parse_openai_tool_call_arguments(value)};
}

std::optional<TextToolCall> json_text_as_tool_call(std::string_view text,
                                                   const std::vector<std::string>& declared_tool_names) {
  std::string_view trimmed = trim_whitespace(text);
  // With no declared tools no name could match, so the parse is skipped.
  if (trimmed.empty() || declared_tool_names.empty()) return std::nullopt;
  auto parsed = json::parse(trimmed);
  if (!parsed) return std::nullopt;
  auto call = json_object_as_tool_call(*parsed);
  if (!call) return std::nullopt;
  // The name must match a declared tool exactly; otherwise JSON that merely looks like a call
  // stays ordinary answer text.
  if (std::find(declared_tool_names.begin(), declared_tool_names.end(), call->name) == declared_tool_names.end()) {
    return std::nullopt;
  }
  return call;
}

ThinkSplit extract_inline_think_block(std::optional<std::string_view> reasoning, std::string_view text) {
  // Reasoning that is present, even as an empty string, turns the search off and leaves any think
  // block in the text.
  if (reasoning) return ThinkSplit{std::string(*reasoning), std::string(text)};
  std::string_view t = trim_start_whitespace(text);
  if (!t.starts_with(kThinkOpen)) return ThinkSplit{std::nullopt, std::string(text)};
  std::string_view rest = t.substr(kThinkOpen.size());
  std::size_t close = rest.find(kThinkClose);
  if (close != std::string_view::npos) {
    std::string_view thought = trim_whitespace(rest.substr(0, close));
    std::string answer(trim_start_whitespace(rest.substr(close + kThinkClose.size())));
    // An empty block is dropped from the answer without reporting reasoning. "<think> a </think>
    // b" instead gives reasoning "a" and text "b".
    if (thought.empty()) return ThinkSplit{std::nullopt, std::move(answer)};
    return ThinkSplit{std::string(thought), std::move(answer)};
  }
  // Without a closing tag everything after the opening one counts as reasoning and the answer is
  // empty; if only blanks follow, the original text is returned with its tag.
  std::string_view thought = trim_whitespace(rest);
  if (thought.empty()) return ThinkSplit{std::nullopt, std::string(text)};
  return ThinkSplit{std::string(thought), std::string()};
}

}  // namespace zv
