// The strict pull reader: what it reads equals the parser's tree, it takes a text whole exactly when the parser
// does (within its own nesting limit), and once stopped it stays stopped.

#include "json/member_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "util/text.hpp"

namespace zv::json {
namespace {

using Kind = MemberReader::Kind;
using Type = MemberReader::Number::Type;

// A false from next_key or next_element also consumes the closing bracket, so the next call
// continues in the enclosing container. The calls have to follow the nesting of the text: enter a
// container, then alternate between asking for a key or element and taking its value.
TEST(MemberReader, WalksMembersAndElementsInPlace) {
  MemberReader r(R"( {"a" : "x\u00e9\n", "b\/c": [1, {"d": null}, true], "e": {}, "f": []} )");
  std::string_view key;
  ASSERT_TRUE(r.enter_object());
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(key, "a");
  std::string text;
  ASSERT_TRUE(r.read_string(text));
  EXPECT_EQ(text, "xé\n");
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(key, "b/c") << "an escaped key is decoded";
  ASSERT_TRUE(r.enter_array());
  ASSERT_TRUE(r.next_element());
  EXPECT_EQ(r.read_number()->u, 1u);
  ASSERT_TRUE(r.next_element());
  EXPECT_EQ(r.peek(), Kind::Object);
  // peek leaves the value where it is, so skip_value still has the whole {"d": null} to pass over
  // before the next element can be asked for.
  ASSERT_TRUE(r.skip_value());
  ASSERT_TRUE(r.next_element());
  EXPECT_EQ(r.peek(), Kind::Boolean);
  ASSERT_TRUE(r.skip_value());
  EXPECT_FALSE(r.next_element());
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(key, "e");
  ASSERT_TRUE(r.enter_object());
  // The object under "e" is empty: this false closes it, and the same call one line below already
  // reads "f" from the outer object.
  EXPECT_FALSE(r.next_key(key));
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(key, "f");
  ASSERT_TRUE(r.skip_value());
  EXPECT_FALSE(r.next_key(key));
  // A false from next_key means either a normal end or a stop, and stopped() tells the two apart.
  EXPECT_FALSE(r.stopped());
  EXPECT_TRUE(r.finish());
}

TEST(MemberReader, NumbersReadAsTheParserKeepsThem) {
  // The integers sit on both sides of the 64-bit edges: 18446744073709551615 is 2^64-1 and still
  // fits an unsigned, one more does not, and -9223372036854775808 is the smallest signed value.
  for (const std::string text : {"0", "7", "18446744073709551615", "18446744073709551616", "-1", "-0",
                                 "-9223372036854775808", "-9223372036854775809", "1.5", "1e2", "1E-2", "-0.0", "2.5e+3",
                                 "123456789012345678901234567890", "0.1000000000000000055511151231257827"}) {
    SCOPED_TRACE(text);
    const Value tree = parse(text).value();
    MemberReader r(text);
    const auto number = r.read_number();
    ASSERT_TRUE(number.has_value());
    EXPECT_TRUE(r.finish());
    switch (number->type) {
      case Type::Unsigned:
        ASSERT_TRUE(tree.is_number_unsigned());
        EXPECT_EQ(number->u, tree.get<std::uint64_t>());
        break;
      case Type::Signed:
        ASSERT_TRUE(tree.is_number_integer() && !tree.is_number_unsigned());
        EXPECT_EQ(number->i, tree.get<std::int64_t>());
        break;
      case Type::Float:
        ASSERT_TRUE(tree.is_number_float());
        EXPECT_EQ(number->d, tree.get<double>());
        // 0.0 == -0.0 holds, so the comparison above would let a lost minus sign through; the sign
        // bit is compared separately for texts such as "-0.0".
        EXPECT_EQ(std::signbit(number->d), std::signbit(tree.get<double>()));
        break;
    }
    EXPECT_EQ(number->as_double(), tree.get<double>());
  }
}

TEST(MemberReader, TakesATextWholeExactlyWhenTheParserDoes) {
  // Good and bad texts stand together because neither is marked: the parser's verdict is the
  // expectation. The 64 nested arrays are the deepest text that both take; 65 belong to the stop
  // test below.
  const std::vector<std::string> texts{
      R"({"a":[1,-2.5e-3,"s",true,false,null,{},[],{"b":[{"c":"\ud83d\ude00"}]}]})",
      " [ ] ",
      "\"\xe6\x97\xa5\"",
      R"("\"\\\/\b\f\n\r\t\u0041")",
      "-0",
      std::string(64, '[') + std::string(64, ']'),
      R"({"a":1,})",
      R"([1,])",
      R"([,1])",
      R"({,"a":1})",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"([1 2])",
      R"({"a":})",
      R"({1:2})",
      R"([}")",
      R"({"a":[})",
      "[",
      "",
      "  ",
      "\"abc",
      "\"a\x01\"",
      R"("\a")",
      R"("\u12")",
      R"("\ud800")",
      R"("\udc00\ud800")",
      R"("\ud800\n")",
      "\"\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xe0\x80\x80\"",
      "00",
      "01",
      "1.",
      ".5",
      "-",
      "--1",
      "1e+",
      "1e999",
      "-1e999",
      "nul",
      "nulls",
      "truefalse",
      "1 2",
      "{} {}",
      "[1]]",
      "\xef\xbb\xbf{}",
  };
  for (const std::string& text : texts) {
    MemberReader r(text);
    // skip_value takes one value and leaves what follows, so finish is needed to refuse "1 2", "{}
    // {}" or "[1]]".
    const bool taken = r.skip_value() && r.finish();
    EXPECT_EQ(taken, parse(text).ok()) << text;
  }
}

// Plain runs of a string are skipped a word at a time: what ends one (the closing quote, an escape, a control
// character, a character beyond ASCII, a byte of none) is met at every place in it, and the string is read as the
// parser reads it.
TEST(MemberReader, ReadsStringsAsTheParserWhereverARunEnds) {
  const std::string ends[] = {"",
                              "\\n",
                              "\\\"",
                              "\\u00e9",
                              "\\ud83d\\ude00",
                              "\x01",
                              "\x1f",
                              "\x7f",
                              "\xc3\xa9",
                              "\xe2\x82\xac",
                              "\xf0\x9f\x98\x80",
                              "\x80",
                              "\xff",
                              "\xc3(",
                              "\\x",
                              "\\u12",
                              " ",
                              "~"};
  // With words of eight bytes, 18 offsets put the end at each place of a word and beyond two full
  // words. The nine b's make sure that a run can also start again after the end.
  for (std::size_t at = 0; at < 18; ++at) {
    for (const std::string& end : ends) {
      for (const std::string& rest : {std::string(), std::string(9, 'b')}) {
        const std::string text = "\"" + std::string(at, 'a') + end + rest + "\"";
        const auto parsed = parse(text);
        // Skipping and reading each use up their reader, so each gets a fresh one on the same
        // text, and both must agree with the parser.
        MemberReader skipping(text);
        EXPECT_EQ(skipping.skip_value() && skipping.finish(), parsed.ok()) << util::debug_str(text);
        MemberReader reading(text);
        std::string read;
        const bool taken = reading.read_string(read) && reading.finish();
        EXPECT_EQ(taken, parsed.ok()) << util::debug_str(text);
        if (taken && parsed.ok()) {
          EXPECT_EQ(read, parsed->get<std::string>()) << util::debug_str(text);
        }
      }
    }
  }
}

TEST(MemberReader, StopsWhereItCannotBeCertainAndStaysStopped) {
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  // The parser has to accept the text first; otherwise the refusal below would not show that the
  // limit is the reader's own.
  ASSERT_TRUE(parse(deep).ok());
  MemberReader too_deep(deep);
  EXPECT_FALSE(too_deep.skip_value());

  ASSERT_TRUE(parse("1e-400").ok());
  // 1e-400 lies below the smallest positive double, about 4.9e-324. The parser takes it, while the
  // reader gives no number, so a caller can't assume that a stop means bad JSON.
  MemberReader underflow("1e-400");
  EXPECT_FALSE(underflow.read_number().has_value());

  MemberReader r(R"({"a":"x","b":1})");
  std::string_view key;
  ASSERT_TRUE(r.enter_object());
  ASSERT_TRUE(r.next_key(key));
  EXPECT_FALSE(r.enter_array()) << "a string is not an array";
  EXPECT_TRUE(r.stopped());
  std::string text;
  // The pending value is the string "x", which this call would have read before the wrong
  // enter_array. A failed call can't be retried as another kind.
  EXPECT_FALSE(r.read_string(text));
  EXPECT_FALSE(r.next_key(key));
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.peek(), Kind::None);
  EXPECT_FALSE(r.finish());
}

}  // namespace
}  // namespace zv::json
