#pragma once
// Both ends of a stream as text: engine body bytes -> UTF-8 text -> engine lines -> engine chunks, the
// sentence for a failed body read, and the encoders of the client's server-sent events.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "stream/engine_chunk.hpp"

namespace zv::stream {

// Appends one read of the engine body to `text`. Bytes of a character that is not complete yet wait in
// `carry` for the next read; byte sequences that can never be valid become U+FFFD.
void push_utf8_incremental(std::string& text, std::string& carry, std::string_view bytes);

// The decoded engine text not yet split into lines. Lines are copied out once; the consumed prefix is
// dropped lazily.
class EngineTextBuffer {
 public:
  void push(std::string_view bytes) { push_utf8_incremental(text_, carry_, bytes); }
  // The next complete line, without its line feed (carriage returns stay); it stays valid until the next call of
  // push() or take_line().
  std::optional<std::string_view> take_line();
  std::string_view pending_text() const { return std::string_view(text_).substr(start_); }
  std::string_view carry() const { return carry_; }

 private:
  std::string text_;
  std::size_t start_ = 0;
  std::size_t searched_ = 0;  // text_ before this offset holds no line feed after start_
  std::string carry_;
};

enum class LineKind { Json, Done, Ignored };

struct LineVerdict {
  LineKind kind = LineKind::Ignored;
  json::Value value;  // the engine chunk, for Json
};

LineVerdict parse_cf_sse_line(std::string_view line);

struct ChunkLine {
  LineKind kind = LineKind::Ignored;
  EngineChunk chunk;  // for Json
};

// parse_cf_sse_line with the chunk read into the members the converters use: straight from its text, and
// through the parsed tree only when the text reader leaves the chunk to it.
ChunkLine read_engine_sse_line(std::string_view line);

// An engine chunk that reports a failure of the engine itself ({"error": ...} with no "choices"): the failure
// text of the stream, else nothing.
std::optional<std::string> engine_error_in_stream(const json::Value& chunk);

// How the HTTP client failed while reading the engine body.
enum class ReadErrorClass { Connect, Timeout, Body, Other };

std::string rephrase_stream_read_error(ReadErrorClass error_class, std::string_view client_error_text);

// One server-sent event each, as the bytes to write.
std::string sse_event(std::string_view name, const json::Value& value);
std::string openai_sse_event(const json::Value& value);
std::string responses_event(std::string_view name, json::Value value);
inline constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

json::Value openai_chunk(std::string_view id, std::uint64_t created, std::string_view model, const json::Value& delta,
                         std::optional<std::string_view> finish_reason);

// Whole seconds followed by "s", as durations appear in failure texts.
std::string format_whole_seconds(std::chrono::milliseconds duration);

}  // namespace zv::stream
