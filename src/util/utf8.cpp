/*
 * Checks, decodes, encodes and cuts UTF-8 text without any state between calls.
 * utf8_sequence_length holds the validity rules, and the other functions, append_utf8 aside, build
 * on it. It returns 0 for ASCII as well as for invalid bytes, so callers either test for ASCII
 * first or treat both as a single one-byte character. Since a scan moves at least one byte each
 * time, it ends on malformed input too.
 */
#include "util/utf8.hpp"

namespace zv::util {

std::size_t utf8_sequence_length(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t k) -> unsigned {
    // Past the end this yields 0x100, which lies outside every range tested below, so a truncated
    // sequence gives 0.
    return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0x100u;
  };
  auto cont = [&](std::size_t k) {
    const unsigned b = byte(k);
    return b >= 0x80 && b <= 0xBF;
  };
  const unsigned b0 = byte(0);
  // C0 and C1 could only start overlong forms, so they fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  // The second byte has a narrower range after four leads: E0 and F0 would otherwise allow
  // overlong forms, ED surrogates, and F4 values above U+10FFFF.
  if (b0 == 0xE0) return (byte(1) >= 0xA0 && byte(1) <= 0xBF && cont(2)) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return (cont(1) && cont(2)) ? 3 : 0;
  if (b0 == 0xED) return (byte(1) >= 0x80 && byte(1) <= 0x9F && cont(2)) ? 3 : 0;
  if (b0 == 0xF0) return (byte(1) >= 0x90 && byte(1) <= 0xBF && cont(2) && cont(3)) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return (cont(1) && cont(2) && cont(3)) ? 4 : 0;
  if (b0 == 0xF4) return (byte(1) >= 0x80 && byte(1) <= 0x8F && cont(2) && cont(3)) ? 4 : 0;
  return 0;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t decode_utf8(std::string_view s, std::size_t& at) {
  // Reads without a bounds check: `at` must be below s.size().
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) {
    ++at;
    return b0;
  }
  const std::size_t n = utf8_sequence_length(s, at);
  if (n == 0) {
    ++at;
    return 0xFFFD;
  }
  // The lead byte keeps its payload bits and each continuation byte adds six: E2 82 AC gives 0x2,
  // 0x82, then 0x20AC.
  char32_t cp = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  at += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      out.push_back(bytes[at++]);
      continue;
    }
    const auto length = utf8_sequence_length(bytes, at);
    if (length == 0) {
      // One bad byte becomes three, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
    const auto length = utf8_sequence_length(text, at);
    at += length == 0 ? 1 : length;
  }
  return text.substr(0, at);
}

std::size_t char_count(std::string_view text) {
  std::size_t chars = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = static_cast<unsigned char>(text[at]) < 0x80 ? 1 : utf8_sequence_length(text, at);
    at += length == 0 ? 1 : length;
    ++chars;
  }
  return chars;
}

std::string_view first_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Back off to the start of the sequence the limit falls in, unless the limit falls right after it.
  std::size_t end = max_bytes;
  // A sequence has at most four bytes, so a lead it is cut from is at most three back. With "a€"
  // (four bytes) and a limit of 3, the lead is found at 1, its end 4 exceeds 3, and only "a"
  // remains.
  for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
    const std::size_t start = end - back;
    const std::size_t length = utf8_sequence_length(text, start);
    if (length != 0) {
      if (start + length > end) end = start;
      break;
    }
    // A byte that is no continuation cannot lie inside an earlier sequence, so the search stops
    // and the cut stays at the limit.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  return text.substr(0, end);
}

std::string_view last_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Step past the continuation bytes the limit falls among, when they continue a sequence that starts before it.
  std::size_t start = text.size() - max_bytes;
  // Mirrors first_bytes, but moves forward to stay within the limit: "€a" with a limit of 2 starts
  // at 2, finds the lead at 0 and moves to 3, leaving "a".
  for (std::size_t back = 1; back <= 3 && back <= start; ++back) {
    const std::size_t lead = start - back;
    const std::size_t length = utf8_sequence_length(text, lead);
    if (length != 0) {
      if (lead + length > start) start = lead + length;
      break;
    }
    if ((static_cast<unsigned char>(text[lead]) & 0xC0) != 0x80) break;
  }
  return text.substr(start);
}

}  // namespace zv::util
