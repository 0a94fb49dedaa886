/*
 * Turns the raw bytes of an engine's reply into text, lines and chunks, and builds the events and
 * failure sentences that go back to the client. Bytes enter through push_utf8_incremental, which
 * appends valid text and holds back a split character; take_line then cuts that text at line
 * feeds, and the line readers sort each line into JSON, end marker or ignored. The buffer's text,
 * offsets and carry live on between calls, so reads must be pushed in the order they arrived. The
 * encoders and wording functions keep no state.
 */
#include "stream/stream_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "protocol/tool_markup.hpp"
#include "util/text.hpp"

namespace zv::stream {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Where UTF-8 validation of `bytes` stops: the length of the valid prefix and, when it stops early, the
// length of the invalid sequence (0 when the bytes end inside a character that more bytes could complete).
struct Utf8Stop {
  std::size_t valid_up_to = 0;
  bool valid = true;
  std::size_t error_len = 0;
};

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

static_assert(std::endian::native == std::endian::little, "a word's first byte is its lowest");

// Where the run of ASCII bytes that starts at `i` ends, looked at eight bytes at a time: nearly all of what an
// engine sends is ASCII.
std::size_t ascii_run_end(const unsigned char* s, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::uint64_t word = 0; i + sizeof word <= n; i += sizeof word) {
    // Copying the bytes allows a load from any address; reading through a cast pointer would need
    // alignment.
    std::memcpy(&word, s + i, sizeof word);
    // The lowest set bit belongs to the earliest non-ASCII byte: if that is the byte at offset 2,
    // the bit is number 23, and 23 / 8 gives 2.
    if (const std::uint64_t high = word & kHighBits) return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// Skips ASCII runs and checks one multi-byte character per round, stopping at the first that is
// invalid or cut off. `lo` and `hi` bound the second byte alone, since that is where overlong
// forms, surrogates and values above U+10FFFF show; later bytes take the full continuation range.
Utf8Stop check_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while ((i = ascii_run_end(s, i, n)) < n) {
    unsigned char b0 = s[i];
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (in_range(b0, 0xC2, 0xDF)) {
      width = 2;
    } else if (in_range(b0, 0xE0, 0xEF)) {
      width = 3;
      // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
      // surrogate.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (in_range(b0, 0xF0, 0xF4)) {
      width = 4;
      // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would
      // exceed U+10FFFF.
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte or an impossible lead byte is rejected alone, so scanning
      // resumes at the very next byte.
      return {i, false, 1};
    }
    if (i + 1 >= n) return {i, false, 0};
    if (!in_range(s[i + 1], lo, hi)) return {i, false, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return {i, false, 0};
      // The error covers the bytes that fitted so far, not the one that broke the sequence: E2 82
      // 41 gives length 2, so the caller writes one replacement and still keeps the 'A'.
      if (!in_range(s[i + k], 0x80, 0xBF)) return {i, false, k};
    }
    i += width;
  }
  return {n, true, 0};
}

}  // namespace

void push_utf8_incremental(std::string& text, std::string& carry, std::string_view bytes) {
  if (carry.empty()) {
    // The usual case: a whole read of valid text, validated once and copied once.
    Utf8Stop stop = check_utf8(bytes);
    // Nothing has been appended when this check fails, so the loop below can start again from the
    // first byte without duplicating text.
    if (stop.valid) {
      text.append(bytes);
      return;
    }
  }
  // The held bytes go in front of the new ones: a carry of E2 followed by a read of 82 AC is
  // checked as one complete character.
  carry.append(bytes);
  std::string_view rest(carry);
  std::string tail;
  while (!rest.empty()) {
    Utf8Stop stop = check_utf8(rest);
    text.append(rest.substr(0, stop.valid_up_to));
    if (stop.valid) {
      rest = {};
      break;
    }
    if (stop.error_len == 0) {
      // An incomplete character at the very end waits for the next read, also after a replacement.
      tail.assign(rest.substr(stop.valid_up_to));
      rest = {};
      break;
    }
    text.append(kReplacement);
    // Both the valid prefix and the bad bytes are dropped. The error length is at least 1 here, so
    // the loop always advances.
    rest.remove_prefix(stop.valid_up_to + stop.error_len);
  }
  // `rest` is a view into `carry`, which is why the remainder was copied to `tail` first and the
  // carry is replaced only now.
  carry = std::move(tail);
}

// Hands out a view into text_ and merely moves start_ past the line. The consumed prefix is erased
// when a later call finds no further line, so a read holding many lines costs one shift instead of
// one per line.
std::optional<std::string_view> EngineTextBuffer::take_line() {
  // The line handed out last stays in place until now.
  if (start_ == text_.size()) {
    text_.clear();
    start_ = 0;
    searched_ = 0;
  }
  // The bytes of a line still coming were looked at by earlier calls: only those that came since are searched.
  auto at = text_.find('\n', std::max(start_, searched_));
  if (at == std::string::npos) {
    // Stored as the offset that will hold after the erase below: with 10 bytes and start_ at 4,
    // the 6 remaining bytes are all searched, and the next search begins at 6.
    searched_ = text_.size() - start_;
    if (start_ > 0) {
      text_.erase(0, start_);
      start_ = 0;
    }
    return std::nullopt;
  }
  const std::string_view line = std::string_view(text_).substr(start_, at - start_);
  start_ = at + 1;
  searched_ = start_;
  return line;
}

namespace {

// The trimmed text after "data:", or nothing for any other line.
std::optional<std::string_view> sse_data(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 5 || !line.starts_with("data:")) return std::nullopt;
  return util::trim_ws(line.substr(5));
}

}  // namespace

// Lines without the data prefix and lines whose JSON does not parse both come back as Ignored, the
// default kind, so a malformed line does not end the stream.
LineVerdict parse_cf_sse_line(std::string_view line) {
  auto data = sse_data(line);
  if (!data) return {};
  if (*data == "[DONE]") return {LineKind::Done, {}};
  auto parsed = json::parse(*data);
  if (!parsed) return {};
  return {LineKind::Json, std::move(parsed).value()};
}

ChunkLine read_engine_sse_line(std::string_view line) {
  auto data = sse_data(line);
  if (!data) return {};
  if (*data == "[DONE]") return {LineKind::Done, {}};
  // The direct reader is tried first; when it returns nothing, the full parse decides whether the
  // text is a chunk or is ignored.
  if (auto chunk = read_engine_chunk(*data)) return {LineKind::Json, std::move(*chunk)};
  auto parsed = json::parse(*data);
  if (!parsed) return {};
  return {LineKind::Json, engine_chunk_from_value(*parsed)};
}

// A chunk with "choices" counts as ordinary output even if it also has an "error", and a null
// "error" is no failure. The detail is the error string itself, else its "message" string, else
// the whole error value as JSON.
std::optional<std::string> engine_error_in_stream(const json::Value& chunk) {
  if (!chunk.is_object() || chunk.contains("choices")) return std::nullopt;
  auto it = chunk.find("error");
  if (it == chunk.end() || it->is_null()) return std::nullopt;
  std::string detail;
  if (it->is_string()) {
    detail = it->get<std::string>();
  } else if (it->is_object() && it->contains("message") && (*it)["message"].is_string()) {
    detail = (*it)["message"].get<std::string>();
  } else {
    detail = json::dump(*it);
  }
  return fmt::format("the local model server reported an error mid-response: {}", detail);
}

std::string rephrase_stream_read_error(ReadErrorClass error_class, std::string_view client_error_text) {
  std::string_view sentence;
  switch (error_class) {
    case ReadErrorClass::Connect: sentence = "the connection to the local model server was refused or reset"; break;
    case ReadErrorClass::Timeout: sentence = "the connection to the local model server timed out"; break;
    case ReadErrorClass::Body:
      sentence =
          "the connection to the local model server was interrupted mid-response — it may have crashed or been "
          "killed under real memory/CPU pressure";
      break;
    case ReadErrorClass::Other: sentence = "the connection to the local model server failed unexpectedly"; break;
  }
  return fmt::format("stream read failed mid-response: {} ({})", sentence, client_error_text);
}

// The blank line at the end is what completes an event for the client's parser.
std::string sse_event(std::string_view name, const json::Value& value) {
  std::string out;
  out.reserve(64);
  out.append("event: ").append(name).append("\ndata: ");
  json::dump_to(out, value);
  out.append("\n\n");
  return out;
}

std::string openai_sse_event(const json::Value& value) {
  std::string out = "data: ";
  json::dump_to(out, value);
  out.append("\n\n");
  return out;
}

// Takes the value by copy so that "type" can be set without touching the caller's object. The name
// travels inside the JSON, with no "event:" line; a value that is not an object is sent without
// it.
std::string responses_event(std::string_view name, json::Value value) {
  if (value.is_object()) value["type"] = std::string(name);
  return openai_sse_event(value);
}

json::Value openai_chunk(std::string_view id, std::uint64_t created, std::string_view model, const json::Value& delta,
                         std::optional<std::string_view> finish_reason) {
  json::Value choice = json::Value::object();
  choice["delta"] = delta;
  // The key is present in every chunk and holds null when no reason is given.
  choice["finish_reason"] = finish_reason ? json::Value(std::string(*finish_reason)) : json::Value(nullptr);
  choice["index"] = 0;
  json::Value chunk = json::Value::object();
  chunk["choices"] = json::Value::array({std::move(choice)});
  chunk["created"] = created;
  chunk["id"] = std::string(id);
  chunk["model"] = std::string(model);
  chunk["object"] = "chat.completion.chunk";
  return chunk;
}

// The cast cuts toward zero rather than rounding: 1999 ms becomes "1s".
std::string format_whole_seconds(std::chrono::milliseconds duration) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}  // namespace zv::stream
