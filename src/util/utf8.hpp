#pragma once
// UTF-8 as every part of the gateway reads and writes it: strict validation (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF), decoding with replacement, and encoding of one code point.

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::util {

// Length (2 to 4) of the valid multi-byte sequence that starts at `at`, or 0 when the bytes there do not form
// one. ASCII bytes are not multi-byte sequences (0).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// True when every byte belongs to a valid UTF-8 sequence.
bool is_valid_utf8(std::string_view text);

// Decodes the sequence at `at` and moves past it; an invalid byte decodes as U+FFFD and is skipped alone.
char32_t decode_utf8(std::string_view text, std::size_t& at);

// Appends the UTF-8 form of a code point (the caller passes a scalar value).
void append_utf8(std::string& out, char32_t cp);

// The bytes as UTF-8, every byte that does not belong to a valid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The first `count` characters of valid UTF-8 text (all of it when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

// The characters of a text: each valid UTF-8 sequence counts as one, and so does every other byte.
std::size_t char_count(std::string_view text);

// The longest start of a text, at most `max_bytes` long, that ends on a character boundary (a valid UTF-8
// sequence is never split).
std::string_view first_bytes(std::string_view text, std::size_t max_bytes);
// The longest end of a text, at most `max_bytes` long, that starts on a character boundary.
std::string_view last_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace zv::util
