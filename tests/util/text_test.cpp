#include "util/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/utf8.hpp"

using namespace zv::util;

namespace zv::text {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, FloatForms) {
  struct Case {
    double value;
    const char* display;
    const char* debug;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {9.0, "9", "9.0"},
      {3.25, "3.25", "3.25"},
      {0.1, "0.1", "0.1"},
      {0.3, "0.3", "0.3"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-2.5, "-2.5", "-2.5"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {100.0, "100", "100.0"},
      {1e-4, "0.0001", "0.0001"},
      {1e-7, "0.0000001", "1e-7"},
      {1.5e-5, "0.000015", "1.5e-5"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e16"},
      {1e20, "100000000000000000000", "1e20"},
      {-2.5e16, "-25000000000000000", "-2.5e16"},
      {1.5e300, nullptr, "1.5e300"},
      {123456.789, "123456.789", "123456.789"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    if (c.display != nullptr) {
      EXPECT_EQ(display_f64(c.value), c.display) << c.debug;
    }
    EXPECT_EQ(debug_f64(c.value), c.debug);
  }
  EXPECT_EQ(display_f64(1.5e300).size(), 301u);
  // f32 uses the shortest digits of the float itself, not of its double widening.
  EXPECT_EQ(display_f32(0.1f), "0.1");
  EXPECT_EQ(debug_f32(0.7f), "0.7");
  EXPECT_EQ(debug_f32(1e-5f), "1e-5");
}

TEST(TextTest, StringDebug) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"nb\xc2\xa0sp", "\"nb\\u{a0}sp\""},
      {"zw\xe2\x80\x8bsp", "\"zw\\u{200b}sp\""},
      {"\xef\xbb\xbf", "\"\\u{feff}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(debug_str(input), expected) << expected;
}

TEST(TextTest, ListOptionAndDuration) {
  EXPECT_EQ(debug_list(std::vector<double>{2.0, 3.0}), "[2.0, 3.0]");
  EXPECT_EQ(debug_list(std::vector<std::string>{"a", "b"}), "[\"a\", \"b\"]");
  EXPECT_EQ(debug_list(std::vector<std::uint64_t>{}), "[]");
  EXPECT_EQ(debug_list(std::vector<std::uint64_t>{7}), "[7]");
  EXPECT_EQ(debug_list(std::vector<std::uint8_t>{4, 8}), "[4, 8]");
  EXPECT_EQ(debug_list(std::vector<std::int32_t>{-1, 0}), "[-1, 0]");
  EXPECT_EQ(debug_option(std::optional<std::string>("m-1")), "Some(\"m-1\")");
  EXPECT_EQ(debug_option(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_option(std::optional<double>(1.0)), "Some(1.0)");
  EXPECT_EQ(debug_option_text(std::optional<std::string>("LlamaGguf")), "Some(LlamaGguf)");
  EXPECT_EQ(debug_option_text(std::nullopt), "None");

  const std::pair<std::chrono::nanoseconds, const char*> durations[] = {
      {300s, "300s"},   {1s, "1s"},        {1500ms, "1.5s"},    {1s + 1ns, "1.000000001s"},
      {250ms, "250ms"}, {1500us, "1.5ms"}, {10us, "10\u00b5s"}, {7ns, "7ns"},
      {0ns, "0ns"},     {-5s, "0ns"},
  };
  for (const auto& [d, expected] : durations) EXPECT_EQ(debug_duration(d), expected);
}

// A long outside value is quoted by its first 64 characters, an ellipsis and its length; a short one whole.
TEST(TextTest, Excerpts) {
  const std::string a64(64, 'a');
  const std::string e64 = "\xc3\xa9";  // one two-byte character
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += e64;
  const std::pair<std::string, std::string> cases[] = {
      {"gpt-x", "'gpt-x'"},
      {"", "''"},
      {a64, "'" + a64 + "'"},
      {a64 + "b", "'" + a64 + "\u2026' (65 characters)"},
      {std::string(1 << 20, 'a'), "'" + a64 + "\u2026' (1048576 characters)"},
      // Counted and cut by characters, never inside one.
      {accents, "'" + accents.substr(0, 128) + "\u2026' (70 characters)"},
      {std::string(40, 'x') + accents.substr(0, 48), "'" + std::string(40, 'x') + accents.substr(0, 48) + "'"},
      // A byte of no valid sequence counts as one character.
      {std::string(63, 'a') + "\xff\xfe", "'" + std::string(63, 'a') + "\xff\u2026' (65 characters)"},
  };
  for (const auto& [value, quoted] : cases) {
    EXPECT_EQ(quoted_excerpt(value, '\''), quoted) << value.size();
  }
  EXPECT_EQ(quoted_excerpt(a64 + "\"b", debug_str), "\"" + a64 + "\u2026\" (66 characters)");
  EXPECT_EQ(quoted_excerpt("a\"b", debug_str), "\"a\\\"b\"");
  EXPECT_EQ(plain_excerpt(a64 + "bc"), a64 + "\u2026 (66 characters)");
  EXPECT_EQ(plain_excerpt("m"), "m");

  // Within a byte budget that holds the ellipsis and the note.
  const Excerpt within = excerpt_within_bytes(std::string(5000, 'z'), 1024);
  EXPECT_EQ(within.length_note, " (5000 characters)");
  EXPECT_EQ(within.text.size() + within.length_note.size(), 1024u);
  EXPECT_EQ(excerpt_within_bytes("short", 1024).text, "short");
  const Excerpt split = excerpt_within_bytes("ab" + accents, 2 + 1 + 3 + 16);  // ends inside a character
  EXPECT_EQ(split.text, "ab\u2026");
  EXPECT_EQ(split.length_note, " (72 characters)");

  // Both ends of a long text, around its length, within a byte budget; no character is split at either cut.
  const std::string note = "\u2026 (5008 characters in all) \u2026";
  const std::string both = ends_within_bytes("head" + std::string(5000, 'm') + "tail", 1024);
  EXPECT_EQ(both.size(), 1024u);
  EXPECT_TRUE(both.starts_with("headmmm")) << both;
  EXPECT_TRUE(both.ends_with("mmmtail")) << both;
  EXPECT_NE(both.find("m" + note + "m"), std::string::npos) << both;
  EXPECT_EQ(ends_within_bytes("short", 1024), "short");
  const std::string accents_note = "\u2026 (142 characters in all) \u2026";
  // 41 bytes of room: the head's 21 would end inside a character and gives back one byte.
  const std::string cut = ends_within_bytes(accents + "ab" + accents, 41 + accents_note.size());
  EXPECT_EQ(cut, accents.substr(0, 20) + accents_note + accents.substr(0, 20));
}

// A text written piece by piece, its middle only counted, is cut as the whole text is: at every budget, with the
// pieces of one, two, three and four bytes a character and the cuts falling anywhere among them.
TEST(TextTest, EndsOfATextWrittenInPieces) {
  const std::vector<std::string> pieces = {"[", "\u00e9t\u00e9", ", ", "\u20ac", "\U0001F600x", "]", "abc"};
  const auto piece = [&](std::size_t i) -> const std::string& { return pieces[i % pieces.size()]; };
  for (std::size_t count : {1, 7, 40, 400}) {
    for (std::size_t max : {0, 5, 30, 40, 41, 64, 100, 1024}) {
      std::string whole;
      EndsWithinBytes written(max);
      for (std::size_t i = 0; i < count; ++i) {
        whole += piece(i);
        written.append(piece(i));
      }
      EXPECT_EQ(written.text(), ends_within_bytes(whole, max)) << count << " pieces within " << max;

      // The middle given by its size, once the start is in and with at least `max` bytes after it.
      EndsWithinBytes skipping(max);
      std::size_t first = 0;
      for (; first < count && !skipping.start_is_kept(); ++first) skipping.append(piece(first));
      std::size_t last = count;
      std::size_t after = 0;
      while (last > first && after < max) after += piece(--last).size();
      if (after < max || last == first) continue;
      std::string middle;
      for (std::size_t i = first; i < last; ++i) middle += piece(i);
      skipping.skip(middle.size(), char_count(middle));
      for (std::size_t i = last; i < count; ++i) skipping.append(piece(i));
      EXPECT_EQ(skipping.text(), ends_within_bytes(whole, max)) << count << " pieces within " << max << ", skipped";
    }
  }
}

// White space is what Unicode calls it, multi-byte characters included; bytes that are not valid UTF-8 (a lone
// continuation byte, a character cut short, an overlong form, an encoded surrogate) are never white space.
TEST(TextTest, TrimmedWhiteSpace) {
  const std::pair<std::string, std::string> ends[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n\v\f", ""},
      {"abc \t\r\n", "abc"},
      {"a\u0085", "a"},
      {"a\u00a0", "a"},
      {"a\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000", "a"},
      {"a \u00a0 \u3000\n", "a"},
      {"\u3000", ""},
      {"a\u00a0b", "a\u00a0b"},
      {"a\u200b", "a\u200b"},  // zero width space is not white space
      {"a\u00e9", "a\u00e9"},  // a two-byte letter
      {"a \x80", "a \x80"},    // a lone continuation byte
      {"a \xa0", "a \xa0"},    // no-break space without its first byte
      {"a\x80 ", "a\x80"},
      {"a\xc2", "a\xc2"},  // a first byte with nothing after it
      {"\xc2\xa0\xc2", "\xc2\xa0\xc2"},
      {"a\xe2\x80", "a\xe2\x80"},  // U+2000 cut short
      {"a\xe2\xe2\x80\x80", "a\xe2"},
      {"a\xc0\xa0", "a\xc0\xa0"},                   // an overlong space
      {"a\xe0\x80\xa0", "a\xe0\x80\xa0"},           // an overlong space in three bytes
      {"a\xed\xa0\x80 ", "a\xed\xa0\x80"},          // an encoded surrogate
      {"a\xf0\x9f\x80\x80 ", "a\xf0\x9f\x80\x80"},  // a four-byte character ending in bytes of U+2000
  };
  for (const auto& [text, trimmed] : ends) EXPECT_EQ(trim_ws_end(text), trimmed) << debug_str(text);
  EXPECT_EQ(trim_ws("\u00a0\u3000 x y\t\n"), "x y");
  EXPECT_EQ(trim_ws_start("\u00a0\u3000 x y\t\n"), "x y\t\n");
  EXPECT_EQ(trim_ws(" \u2028 "), "");
}

// The end found from the back is where a walk from the start, character by character, finds the last one that is
// not white space: for every text of up to five bytes drawn from the bytes that make white space and those around it.
TEST(TextTest, TrimmedEndIsWhereAWalkFromTheStartEnds) {
  const auto walked_end = [](std::string_view text) {
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
      if (std::size_t n = ws_length_at(text, at)) {
        at += n;
        continue;
      }
      decode_utf8(text, at);
      end = at;
    }
    return text.substr(0, end);
  };
  const std::string bytes = " a\t\xc2\x85\xa0\xe1\x9a\xe2\x80\x8a\xe3\xed\xf0\x9f";
  std::string text;
  const auto all_of_length = [&](auto& self, std::size_t length) -> void {
    EXPECT_EQ(trim_ws_end(text), walked_end(text)) << debug_str(text);
    if (length == 0) return;
    for (char b : bytes) {
      text.push_back(b);
      self(self, length - 1);
      text.pop_back();
    }
  };
  all_of_length(all_of_length, 5);
}

}  // namespace
}  // namespace zv::text
