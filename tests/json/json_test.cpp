#include "json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "json/member_spans.hpp"
#include "json/raw_scan.hpp"

namespace zv::json {
namespace {

struct ParseCase {
  std::string input;
  std::string compact;  // expected dump(), or the error text when `error` is set
  bool error = false;
};

TEST(JsonParse, TableOfInputs) {
  const std::vector<ParseCase> cases = {
      {"1", "1"},
      {"1.0", "1.0"},
      {"-1", "-1"},
      {"-0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"9007199254740993", "9007199254740993"},  // above 2^53 stays exact
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},  // beyond 64 bits becomes a float
      {"1e2", "100.0"},
      {"1E-2", "0.01"},
      {"[1, 2.5, true, null, \"x\"]", "[1,2.5,true,null,\"x\"]"},
      {"{\"b\":1,\"a\":{\"d\":[],\"c\":{}}}", "{\"a\":{\"c\":{},\"d\":[]},\"b\":1}"},
      {"\"\\u00e9\\ud83d\\ude00/\\/\"", "\"\xc3\xa9\xf0\x9f\x98\x80//\""},
      {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},  // generic values keep the later key
      {" \t\r\n{} ", "{}"},
      {"", "EOF while parsing a value at line 1 column 0", true},
      {"{", "EOF while parsing an object at line 1 column 1", true},
      {"[1,]", "trailing comma at line 1 column 4", true},
      {"{\"a\":1,}", "trailing comma at line 1 column 8", true},
      {"01", "invalid number at line 1 column 2", true},
      {"1.", "invalid number at line 1 column 2", true},
      {"{} x", "trailing characters at line 1 column 4", true},
      {"\n\n  nul", "EOF while parsing a value at line 3 column 5", true},
      {"{a:1}", "key must be a string at line 1 column 2", true},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", true},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2", true},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2", true},      // overlong "/"
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2", true},  // encoded surrogate
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2", true},      // truncated sequence
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8", true},
      {"\"\\x\"", "invalid escape at line 1 column 3", true},
      {"1e400", "number out of range at line 1 column 1", true},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", true},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    if (c.error) {
      ASSERT_FALSE(v.ok()) << c.input;
      EXPECT_EQ(v.error(), c.compact) << c.input;
    } else {
      ASSERT_TRUE(v.ok()) << c.input << ": " << v.error();
      EXPECT_EQ(dump(*v), c.compact) << c.input;
    }
  }
}

// The counted characters are those of the compact text: escapes at their written length, non-ASCII text as
// one character per code point.
TEST(JsonDump, CharsCountTheCompactTextWithoutWritingIt) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"{}", 2},
      {"[]", 2},
      {"{\"k\":[1,2.5,null,true,-3]}", 26},
      {R"("caf\u00e9 \ud83d\ude00")", 8},
      {R"("a\u0001\n\"\\/")", 16},
      {R"({"b":{"c":[{}]},"a":1e300})", 26},
      {"0.000001", 4},
      {R"("0123456789\"abcdefgh\\ijklmnop\u0001qrstuvwx\u00e9yz\u007f")", 50},
  };
  for (const auto& [input, chars] : cases) {
    auto v = parse(input);
    ASSERT_TRUE(v.ok()) << input;
    EXPECT_EQ(dump_chars(*v), chars) << dump(*v);
  }
}

TEST(JsonParse, IntegersAndFloatsStayApart) {
  auto one = parse("1").value();
  auto one_float = parse("1.0").value();
  EXPECT_TRUE(one.is_number_unsigned());
  EXPECT_TRUE(one_float.is_number_float());
  EXPECT_EQ(parse("9007199254740993").value().get<std::uint64_t>(), 9007199254740993ULL);
}

struct Small {
  static constexpr std::string_view json_name = "Small";
  std::uint32_t n;
  static Small from_json(const Object& o) { return Small{o.required<std::uint32_t>("n")}; }
};

TEST(JsonParse, DeepNestingIsRefusedOrSkippedWithoutRecursion) {
  const std::size_t depth = 200000;
  std::string deep(depth, '[');
  deep.append(depth, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 129");

  std::string limit(128, '[');
  limit.append(128, ']');
  ASSERT_TRUE(parse(limit).ok());
  EXPECT_EQ(dump(parse(limit).value()), limit);

  // A record skips a deep member it does not name, and refuses one it reads.
  auto small = read<Small>("{\"skip\":" + deep + ",\"n\":3}");
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(small->n, 3u);
  auto bad = read<Small>("{\"n\":" + deep + "}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: sequence, expected u32");
  // A generic member that holds a skipped value is refused, never read with a hole in it.
  auto generic = read<std::map<std::string, Value>>("{\"a\":[" + deep + "]}");
  ASSERT_FALSE(generic.ok());
  // The skipped text still has to be well formed.
  EXPECT_FALSE(read<Small>("{\"skip\":" + std::string(200, '[') + "}" + ",\"n\":3}").ok());
}

TEST(JsonParse, DuplicatesAndSpansAreRecorded) {
  std::string text = R"({"m":[{"k":1,"k":2,"j":[ 1 ,2 ]}],"a/b":{"x":true}})";
  auto doc = parse_document(text, ParseOptions{.record_spans = true});
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_EQ(doc->duplicate_keys.size(), 1u);
  EXPECT_EQ(doc->duplicate_keys.at("/m/0"), std::vector<std::string>{"k"});
  auto span = doc->spans.at("/m/0/j");
  EXPECT_EQ(text.substr(span.begin, span.end - span.begin), "[ 1 ,2 ]");
  span = doc->spans.at("/a~1b");
  EXPECT_EQ(text.substr(span.begin, span.end - span.begin), R"({"x":true})");
  span = doc->spans.at("");
  EXPECT_EQ(span.end, text.size());
  span = doc->scalar_spans.at("/m/0/j/1");
  EXPECT_EQ(text.substr(span.begin, span.end - span.begin), "2");
  span = doc->scalar_spans.at("/m/0/k");  // the later of a repeated member
  EXPECT_EQ(text.substr(span.begin, span.end - span.begin), "2");
  span = doc->key_spans.at("/m/0/k");
  EXPECT_EQ(span.begin, text.find(R"("k":2)"));
  EXPECT_EQ(text.substr(span.begin, span.end - span.begin), R"("k")");
}

TEST(JsonParse, SpansOfNamedMembersAreKeptUnderTheirObject) {
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  std::string text = R"([{"in":{"b" : 1, "a":[]},"x":0},{"in": "caf\u00e9" },{"in":1.50,"in":[ ]},{"y":{"in":null}},)"
                     R"({"in":)" +
                     deep + "}]";
  MemberSpans spans;
  auto doc = parse_document(text, ParseOptions{.defer_too_deep = true}, "in", spans);
  ASSERT_TRUE(doc.ok()) << doc.error();
  auto raw = [&](const Value& holder) {
    const auto& span = spans.at(&holder.get_ref<const Value::object_t&>());
    return text.substr(span.begin, span.end - span.begin);
  };
  Value root = std::move(doc->root);  // the spans follow the objects, not where the tree is kept
  EXPECT_EQ(raw(root[0]), R"({"b" : 1, "a":[]})");
  EXPECT_EQ(raw(root[1]), R"("caf\u00e9")");
  EXPECT_EQ(raw(root[2]), "[ ]");  // a repeated key: its later value
  EXPECT_EQ(raw(root[3]["y"]), "null");
  EXPECT_EQ(raw(root[4]), deep);  // skipped for its depth, still spanned
  EXPECT_EQ(spans.size(), 5u);
  // Pointers of duplicates and skipped values are still formed from the keys and indices that lead to them.
  EXPECT_EQ(doc->duplicate_keys.at("/2"), std::vector<std::string>{"in"});
  ASSERT_EQ(doc->too_deep.size(), 1u);
  EXPECT_EQ(doc->too_deep[0].substr(0, 12), "/4/in/0/0/0/");
}

// What the parser notes beside the tree (repeated keys, wide integers, values skipped for their depth) is found by
// the node it belongs to: large counts, long keys and long arrays read as small ones do, and an element's facts stay
// with it though its array grew around it.
TEST(JsonParse, LargeCountsReadAsSmallOnes) {
  const std::string wide = "340282366920938463463374607431768211455";
  const std::string other_wide = "18446744073709551616";
  const std::string long_key(100000, 'k');
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const auto repeat = [](std::string_view member, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? "," : "") + std::string(member);
    return out;
  };
  const auto outcome = [](const auto& read) -> std::string {
    if (!read.ok()) return read.error();
    return to_string(*read);
  };
  using Smalls = std::map<std::string, Small>;
  using Counts = std::map<std::string, std::uint32_t>;
  using Wides = std::map<std::string, util::u128>;
  using Lists = std::map<std::string, std::vector<Value>>;
  struct Case {
    std::string what;
    std::function<std::string(std::size_t)> body;
    std::function<std::string(const std::string&)> read;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a key repeated inside an object under a long key",
       [&](std::size_t n) { return "{\"" + long_key + "\":{" + repeat(R"("n":1)", n) + "}}"; },
       [&](const std::string& text) {
         auto smalls = read<Smalls>(text);
         return smalls.ok() ? "read" : smalls.error();
       },
       "duplicate field `n`"},
      {"a map keeps the last of many repeats",
       [&](std::size_t n) { return "{" + repeat(R"("a":1)", n) + R"(,"a":7})"; },
       [&](const std::string& text) { return outcome(read<Counts>(text)); }, R"({"a":7})"},
      {"a wide integer replaced by a float is forgotten",
       [&](std::size_t n) { return "{" + repeat(R"("t":)" + wide, n) + R"(,"t":1.5})"; },
       [&](const std::string& text) { return outcome(read<Wides>(text)); },
       "invalid type: floating point `1.5`, expected u128"},
      {"a wide integer replaced by another is read from its own text",
       [&](std::size_t n) { return "{" + repeat(R"("t":)" + wide, n) + R"(,"t":)" + other_wide + "}"; },
       [&](const std::string& text) { return outcome(read<Wides>(text)); }, R"({"t":18446744073709551616})"},
      {"wide integers in a long array are read exactly",
       [&](std::size_t n) { return R"({"t":[)" + repeat(wide, n) + "]}"; },
       [&](const std::string& text) {
         auto r = read<std::map<std::string, std::vector<util::u128>>>(text);
         if (!r.ok()) return r.error();
         const auto& all = r->at("t");
         const bool exact = std::all_of(all.begin(), all.end(), [&](util::u128 v) { return to_string(v) == wide; });
         return std::string(exact ? "exact" : "inexact");
       },
       "exact"},
      {"a value too deep after many siblings refuses the member holding it only",
       [&](std::size_t n) {
         return R"({"a":[)" + repeat("1", n) + "," + deep + R"(],"n":3,"b":[)" + repeat("1", n) + "]}";
       },
       [&](const std::string& text) {
         auto small = read<Small>(text);
         return (small.ok() ? "n " + std::to_string(small->n) : small.error()) + " / " + outcome(read<Lists>(text));
       },
       "n 3 / recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read(c.body(2)), c.expected);
    EXPECT_EQ(c.read(c.body(50000)), c.expected);
  }

  // The views by pointer find the same facts, and each fact belongs to its own element.
  auto doc = parse_document("{\"" + long_key + "\":{" + repeat(R"("n":1)", 50000) + "}}").value();
  EXPECT_EQ(doc.duplicate_keys.at("/" + long_key), std::vector<std::string>{"n"});
  std::string elements;
  for (std::size_t i = 0; i < 30000; ++i)
    elements += (i > 0 ? "," : "") + (i % 1000 == 7 ? wide : i % 1000 == 9 ? deep : "1");
  auto mixed = parse_document("{\"" + long_key + "\":[" + elements + "]}", ParseOptions{.defer_too_deep = true});
  ASSERT_TRUE(mixed.ok()) << mixed.error();
  const Value& list = mixed->root.at(long_key);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string* text = mixed->wide_integer(list[i]);
    ASSERT_EQ(text != nullptr, i % 1000 == 7) << i;
    if (text != nullptr) {
      EXPECT_EQ(*text, wide);
    }
    ASSERT_EQ(mixed->skipped_too_deep(list[i], /*or_inside=*/true), i % 1000 == 9) << i;
  }
  ASSERT_EQ(mixed->too_deep.size(), 30u);
  std::string innermost;  // the element opens its 127th level, the first one too deep, 126 levels below it
  for (int level = 0; level < 126; ++level) innermost += "/0";
  EXPECT_EQ(mixed->too_deep[29], "/" + long_key + "/29009" + innermost);
  EXPECT_TRUE(mixed->skipped_too_deep(mixed->root, /*or_inside=*/true));
}

// A repeated key: the tree holds the last value, the document the earlier ones with what was noted of them; a value
// skipped for its depth still refuses the member where a later value replaced it, as it would have been read first.
TEST(JsonParse, EarlierValuesOfRepeatedKeys) {
  const std::string wide = "340282366920938463463374607431768211455";
  auto doc = parse_document(R"({"k":)" + wide + R"(,"k":[2],"k":{"x":3}})").value();
  const Value* first = doc.earlier_value(doc.root, "k", 0);
  const Value* second = doc.earlier_value(doc.root, "k", 1);
  ASSERT_TRUE(first != nullptr && second != nullptr);
  ASSERT_NE(doc.wide_integer(*first), nullptr);
  EXPECT_EQ(*doc.wide_integer(*first), wide);
  EXPECT_EQ(dump(*second), "[2]");
  EXPECT_EQ(doc.earlier_value(doc.root, "k", 2), nullptr);
  EXPECT_EQ(dump(doc.root), R"({"k":{"x":3}})");

  const std::string deep = std::string(130, '[') + std::string(130, ']');
  using Values = std::map<std::string, Value>;
  EXPECT_EQ(read<Values>(R"({"a":)" + deep + R"(,"a":1})").error(), "recursion limit exceeded");
  EXPECT_EQ(read<Values>(R"({"a":[)" + deep + R"(],"a":[1]})").error(), "recursion limit exceeded");
}

TEST(JsonParse, PositionsCountLinesAndTheBytesBeforeOnTheLine) {
  const std::string text = "ab\ncd\n";
  struct Case {
    std::size_t offset;
    std::size_t line;
    std::size_t column;
  };
  const Case cases[] = {{0, 1, 0}, {2, 1, 2}, {3, 2, 0}, {5, 2, 2}, {6, 3, 0}, {99, 3, 0}};
  for (const auto& c : cases) {
    const TextPosition at = text_position(text, c.offset);
    EXPECT_EQ(at.line, c.line) << c.offset;
    EXPECT_EQ(at.column, c.column) << c.offset;
  }
}

TEST(JsonRawScan, MembersAndElementsAsWritten) {
  const std::string text = R"({ "a" : [1, {"x":"}]"}] ,"b\u0041":"s\"q", "a":null,"e":{} })";
  const auto members = raw::object_members(text);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[0].value, R"([1, {"x":"}]"}])");
  EXPECT_EQ(members[1].key, "bA");
  EXPECT_EQ(members[1].value, R"("s\"q")");
  EXPECT_EQ(members[2].key, "a");  // a repeated key is listed again
  EXPECT_EQ(members[2].value, "null");
  EXPECT_EQ(members[3].value, "{}");
  EXPECT_EQ(raw::array_elements(members[0].value), (std::vector<std::string_view>{"1", R"({"x":"}]"})"}));
  EXPECT_TRUE(raw::object_members("{ }").empty());
  EXPECT_TRUE(raw::array_elements("[]").empty());
}

// Where a refusal of the value at a pointer is reported: the end of the innermost object or array at or above it, the
// later value of a repeated key, keys with escapes decoded; the end of the text when no container holds the value.
TEST(JsonRawScan, EnclosingEndOfAPointer) {
  const std::string text = R"( {"a":[1,{"x":"}]\\"},[2]],"a\u002fb":{"c":5},"d":{"e":0},"d":[[7]]} )";
  const std::string whole = text.substr(0, text.size() - 1);
  const std::pair<const char*, std::string> cases[] = {
      {"", whole},
      {"/a", R"( {"a":[1,{"x":"}]\\"},[2]])"},
      {"/a/0", R"( {"a":[1,{"x":"}]\\"},[2]])"},
      {"/a/1/x", R"( {"a":[1,{"x":"}]\\"})"},
      {"/a/2/0", R"( {"a":[1,{"x":"}]\\"},[2])"},
      {"/a/7", R"( {"a":[1,{"x":"}]\\"},[2]])"},
      {"/a~1b/c", R"( {"a":[1,{"x":"}]\\"},[2]],"a\u002fb":{"c":5})"},
      {"/d/0/0", R"( {"a":[1,{"x":"}]\\"},[2]],"a\u002fb":{"c":5},"d":{"e":0},"d":[[7])"},
      {"/d/e", R"( {"a":[1,{"x":"}]\\"},[2]],"a\u002fb":{"c":5},"d":{"e":0},"d":[[7]])"},
      {"/missing/0", whole},
  };
  for (const auto& [pointer, before] : cases) EXPECT_EQ(enclosing_end(text, pointer), before.size()) << pointer;
  EXPECT_EQ(raw::value_at(text, "/a/1"), R"({"x":"}]\\"})");
  EXPECT_EQ(raw::value_at(text, "/d/0"), "[7]");
  EXPECT_EQ(raw::value_at(text, "/a/0/x"), "");
  EXPECT_EQ(raw::value_at(text, "/a/9"), "");
  EXPECT_EQ(enclosing_end(" 5 ", "/a"), 2u);
  EXPECT_EQ(enclosing_end("  ", ""), 0u);
}

TEST(JsonWrite, FloatForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e300, "1.5e300"},
      {123.456, "123.456"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_double(value), text) << text;
}

TEST(JsonWrite, StringEscapes) {
  EXPECT_EQ(escape_string("a\"b\\c\n\t\x01\x1f/\x7f\xc3\xa9"), "\"a\\\"b\\\\c\\n\\t\\u0001\\u001f/\x7f\xc3\xa9\"");
  EXPECT_EQ(escape_string(std::string_view()), "\"\"");  // an empty view without data

  // Every byte value at every place in and around the blocks the writer scans whole, among plain ASCII and among
  // non-ASCII bytes (which are written as they are): each comes out in its one form.
  const auto escaped = [](unsigned char c) -> std::string {
    const std::pair<unsigned char, const char*> short_forms[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\b', "\\b"}, {'\f', "\\f"}};
    for (const auto& [byte, form] : short_forms) {
      if (c == byte) return form;
    }
    if (c < 0x20) return "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 0xF];
    return std::string(1, static_cast<char>(c));
  };
  for (const char filler : {'x', '\xe9'}) {
    for (std::size_t length : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 40u}) {
      for (std::size_t at = 0; at < length; ++at) {
        for (int c = 0; c < 256; ++c) {
          std::string text(length, filler);
          text[at] = static_cast<char>(c);
          const std::string run(at, filler);
          const std::string rest(length - at - 1, filler);
          ASSERT_EQ(escape_string(text), "\"" + run + escaped(static_cast<unsigned char>(c)) + rest + "\"")
              << "byte " << c << " at " << at << " of " << length;
        }
      }
    }
  }
  // Escapes side by side and across words: texts drawn from a few bytes.
  const std::string alphabet("x \"\\\n\x01\x1f\x7f\xc3\xa9", 10);
  std::uint32_t seed = 7;
  const auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 16; };
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    std::string expected = "\"";
    // Escapes close together or far apart, so that clean runs of every length occur, in texts long and short.
    const std::uint32_t spacing = std::uint32_t{1} << (i % 8);
    for (std::size_t length = next() % (i % 3 == 0 ? 2000 : 90); text.size() < length;) {
      const char c = next() % spacing != 0 ? 'x' : alphabet[next() % alphabet.size()];
      text += c;
      expected += escaped(static_cast<unsigned char>(c));
    }
    ASSERT_EQ(escape_string(text), expected + "\"") << text;
  }
}

TEST(JsonWrite, PrettyFormMatchesTheStateFileStyle) {
  auto v = parse(R"({"b":[1,{"c":[]}],"a":{},"d":1.5})").value();
  EXPECT_EQ(dump_pretty(v),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": []\n    }\n  ],\n  \"d\": 1.5\n}");
}

struct Inner {
  static constexpr std::string_view json_name = "Inner";
  std::string name;
  std::optional<double> ratio;
  static Inner from_json(const Object& o) {
    return Inner{o.required<std::string>("name"), o.optional<double>("ratio")};
  }
};
void write_json(Writer& w, const Inner& r) {
  w.begin_object().field("name", r.name).field("ratio", r.ratio).end_object();
}

struct Outer {
  static constexpr std::string_view json_name = "Outer";
  std::uint32_t zeta = 0;
  std::vector<Inner> items;
  std::map<std::string, std::int64_t> counts;
  bool flag = false;
  static Outer from_json(const Object& o) {
    Outer out;
    out.zeta = o.required<std::uint32_t>("zeta");
    out.items = o.value_or<std::vector<Inner>>("items", {});
    out.counts = o.value_or<std::map<std::string, std::int64_t>>("counts", {});
    out.flag = o.value_or("flag", false);
    return out;
  }
};
void write_json(Writer& w, const Outer& r) {
  w.begin_object().field("zeta", r.zeta).field("items", r.items).field("counts", r.counts).field("flag", r.flag);
  w.end_object();
}

TEST(JsonRecords, DeclaredOrderRoundTrip) {
  std::string text =
      R"({"zeta":7,"items":[{"name":"a","ratio":0.5},{"name":"b","ratio":null}],"counts":{"y":-1,"x":2},"flag":true})";
  auto outer = read<Outer>(text);
  ASSERT_TRUE(outer.ok()) << outer.error();
  EXPECT_EQ(
      to_string(*outer),
      R"({"zeta":7,"items":[{"name":"a","ratio":0.5},{"name":"b","ratio":null}],"counts":{"x":2,"y":-1},"flag":true})");
  EXPECT_EQ(to_string(*outer, true),
            "{\n  \"zeta\": 7,\n  \"items\": [\n    {\n      \"name\": \"a\",\n      \"ratio\": 0.5\n    },\n"
            "    {\n      \"name\": \"b\",\n      \"ratio\": null\n    }\n  ],\n  \"counts\": {\n    \"x\": 2,\n"
            "    \"y\": -1\n  },\n  \"flag\": true\n}");
  // Through a generic value the keys come out in byte order.
  EXPECT_EQ(dump(to_value(Inner{"n", 2.0})), R"({"name":"n","ratio":2.0})");
}

TEST(JsonRecords, ReadErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"items":[]})", "missing field `zeta`"},
      {R"({"zeta":1,"zeta":2})", "duplicate field `zeta`"},
      {R"({"zeta":1,"items":[{"name":"a","name":"b"}]})", "duplicate field `name`"},
      {R"({"zeta":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"zeta":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"zeta":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"zeta":"7"})", "invalid type: string \"7\", expected u32"},
      {R"({"zeta":1,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"zeta":1,"items":{}})", "invalid type: map, expected a sequence"},
      {R"({"zeta":1,"items":[3]})", "invalid type: integer `3`, expected struct Inner"},
      {R"([1])", "invalid type: sequence, expected struct Outer"},
      {R"({"zeta":1,"counts":{"a":true}})", "invalid type: boolean `true`, expected i64"},
      // A long string is named by its first 64 characters (escaped as JSON), an ellipsis and its length.
      {R"({"zeta":")" + std::string(64, 'q') + R"("})",
       "invalid type: string \"" + std::string(64, 'q') + "\", expected u32"},
      {R"({"zeta":")" + std::string(62, 'q') + R"(\n\"\u00e9q"})",
       "invalid type: string \"" + std::string(62, 'q') + "\\n\\\"\u2026\" (66 characters), expected u32"},
      {R"({"zeta":")" + std::string(1 << 20, 'q') + R"("})",
       "invalid type: string \"" + std::string(64, 'q') + "\u2026\" (1048576 characters), expected u32"},
      {R"({"zeta":)" + std::string(1 << 20, '9') + "}", "number out of range at line 1 column 9"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read<Outer>(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  // Unknown members are skipped by records, even when repeated; maps keep the later key.
  auto r = read<Outer>(R"({"zeta":1,"other":1,"other":2,"counts":{"a":1,"a":5}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->counts.at("a"), 5);
}

TEST(JsonRecords, PatchesRefuseUnknownKeys) {
  auto v = parse(R"({"a":1,"zz":2})").value();
  Object o(v, Location{}, "struct Patch");
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{"a"}, "unknown field `zz`, expected `a`"},
      {{"a", "b"}, "unknown field `zz`, expected `a` or `b`"},
      {{"a", "b", "c"}, "unknown field `zz`, expected one of `a`, `b`, `c`"},
  };
  for (const auto& [known, error] : cases) {
    try {
      o.refuse_unknown(known);
      ADD_FAILURE() << error;
    } catch (const ReadError& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
  EXPECT_NO_THROW(o.refuse_unknown({"a", "zz"}));

  auto long_key = parse(R"({")" + std::string(100000, 'k') + R"(":1})").value();
  try {
    Object(long_key, Location{}, "struct Patch").refuse_unknown({"a"});
    ADD_FAILURE();
  } catch (const ReadError& e) {
    EXPECT_EQ(std::string(e.what()),
              "unknown field `" + std::string(64, 'k') + "\u2026` (100000 characters), expected `a`");
  }
}

TEST(JsonRecords, IntegerRanges) {
  EXPECT_EQ(read_value<std::uint64_t>(parse("18446744073709551615").value()), 18446744073709551615ULL);
  EXPECT_EQ(read_value<std::int64_t>(parse("-9223372036854775808").value()), std::numeric_limits<std::int64_t>::min());
  EXPECT_THROW(read_value<std::int64_t>(parse("9223372036854775808").value()), ReadError);
  EXPECT_THROW(read_value<std::uint8_t>(parse("256").value()), ReadError);
  EXPECT_EQ(read_value<double>(parse("3").value()), 3.0);
}

// 128-bit members are read exactly from their text, wherever they sit in the document, and written back as they
// were; what lies outside the range, or is no integer, is refused in the reader's words.
TEST(JsonRecords, WideIntegersReadAndWriteTheWhole128BitRange) {
  struct Case {
    std::string text;
    std::string written;  // empty: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"0", "0", ""},
      {"18446744073709551615", "18446744073709551615", ""},
      {"18446744073709551616", "18446744073709551616", ""},
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455", ""},
      {"340282366920938463463374607431768211456", "",
       "invalid value: integer `340282366920938463463374607431768211456`, expected u128"},
      {"-18446744073709551617", "", "invalid value: integer `-18446744073709551617`, expected u128"},
      {"-1", "", "invalid value: integer `-1`, expected u128"},
      {"1.5", "", "invalid type: floating point `1.5`, expected u128"},
      {"1e20", "", "invalid type: floating point `1e20`, expected u128"},
      {"\"1\"", "", "invalid type: string \"1\", expected u128"},
  };
  using Nested = std::map<std::string, std::map<std::string, std::vector<util::u128>>>;
  using Wide = std::map<std::string, util::u128>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Inside an array inside a map entry, and as a whole document.
    const std::string text = R"({"m": {"k": [)" + c.text + "]}}";
    auto doc = parse_document(text).value();
    auto nested = read<Nested>(doc);
    auto whole = read<util::u128>(parse_document(c.text).value());
    if (c.written.empty()) {
      ASSERT_FALSE(nested.ok());
      EXPECT_EQ(nested.error(), c.error);
      ASSERT_FALSE(whole.ok());
      EXPECT_EQ(whole.error(), c.error);
      continue;
    }
    ASSERT_TRUE(nested.ok()) << nested.error();
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(to_string(nested->at("m").at("k")), "[" + c.written + "]");
    EXPECT_EQ(to_string(*whole), c.written);
  }
  // The later of two equal keys is the one read, with its own text.
  auto repeated = parse_document(R"({"t": 340282366920938463463374607431768211455, "t": 1.5})").value();
  using Floats = std::map<std::string, double>;
  EXPECT_EQ(read<Floats>(repeated).value().at("t"), 1.5);
  EXPECT_FALSE(read<Wide>(repeated).ok());
  auto nested_repeat = parse_document(R"({"t": {"a": 18446744073709551616}, "t": {"a": 2.5}})").value();
  using Nests = std::map<std::string, Wide>;
  EXPECT_FALSE(read<Nests>(nested_repeat).ok());
}

}  // namespace
}  // namespace zv::json
