// Request fingerprints and digests: byte layouts checked against one-shot SipHash-1-3 of hand-built input.
#include "prompt/fingerprint.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "util/siphash.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

using namespace std::string_literals;

json::Value j(const char* text) { return json::parse(text).value(); }

// Each content argument is JSON text, not plain text, so a string message needs its own quotes
// inside the raw literal, as in R"("hi")".
std::vector<AnthropicMessage> messages(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<AnthropicMessage> out;
  for (const auto& [role, content] : list) out.push_back(AnthropicMessage{role, j(content)});
  return out;
}

// Digits are lowercase and not zero-padded, so a value with leading zero digits gives a shorter
// string. The buffer holds the 16 digits of the largest value plus the terminator.
std::string hex(std::uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

// Shifting puts the least significant byte first whatever the host's byte order: 7 becomes 07
// followed by seven zero bytes.
std::string le64(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// Uses the same zero keys as the siphash13(0, 0, ...) calls, so a streamed digest can be compared
// with a one-shot hash of the expected bytes.
std::uint64_t structural(const json::Value& value) {
  util::SipHasher13 h(0, 0);
  prompt::hash_json_ignoring_cache_control(h, value);
  return h.finish();
}

TEST(ContentHash, FeedsRoleAndCompactContentAsTextItems) {
  EXPECT_EQ(prompt::content_hash({}), hex(util::siphash13(0, 0, "")));
  auto list = messages({{"user", R"("hi")"}, {"assistant", R"([{"type":"text","text":"x"}])"}});
  // Role and content are each closed by 0xFF. String content keeps its JSON quotes, and object
  // members come out sorted, so "text" precedes "type" although the input has them the other way
  // round.
  EXPECT_EQ(
      prompt::content_hash(list),
      hex(util::siphash13(0, 0, "user\xff\"hi\"\xff"s + "assistant\xff" + R"([{"text":"x","type":"text"}])" + "\xff")));
}

TEST(ContentHash, MemberOrderIsIrrelevantButWhitespaceInTextIsNot) {
  auto a = messages({{"user", R"([{"type":"text","text":"a b"}])"}});
  auto b = messages({{"user", R"([{"text":"a b","type":"text"}])"}});
  auto c = messages({{"user", R"([{"type":"text","text":"a  b"}])"}});
  EXPECT_EQ(prompt::content_hash(a), prompt::content_hash(b));
  EXPECT_NE(prompt::content_hash(a), prompt::content_hash(c));
}

TEST(ConversationFingerprint, CoversRolesAndFirst500CharactersOfThreeMessages) {
  // Exactly 500 characters, so whatever request_with appends as tail lies wholly past the cut.
  const std::string head(500, 'x');
  auto request_with = [&](std::string tail, std::string second_role, bool fourth) {
    AnthropicRequest r;
    r.model = "m";
    r.messages.push_back({"user", json::Value(head + tail)});
    r.messages.push_back({second_role, json::Value("two")});
    // The image block adds nothing to the hashed text; the expected bytes below hold only "three"
    // for this message.
    r.messages.push_back({"user", j(R"([{"type":"text","text":"three"},{"type":"image","source":{"data":"AA"}}])")});
    if (fourth) r.messages.push_back({"assistant", json::Value("four")});
    return r;
  };
  const std::string base = prompt::conversation_fingerprint(request_with(std::string(100, 'y'), "assistant", false));
  EXPECT_EQ(base, prompt::conversation_fingerprint(request_with(std::string(100, 'z'), "assistant", false)));
  EXPECT_EQ(base, prompt::conversation_fingerprint(request_with(std::string(100, 'y'), "assistant", true)));
  EXPECT_NE(base, prompt::conversation_fingerprint(request_with(std::string(100, 'y'), "user", false)));
  // Text enters raw here, without the JSON quotes that content_hash keeps. The model name is not
  // part of the input either.
  EXPECT_EQ(base, hex(util::siphash13(
                      0, 0, "user\xff"s + head + "\xff" + "assistant\xff" + "two\xff" + "user\xff" + "three\xff")));
}

TEST(ConversationFingerprint, CutsAtCharactersNotBytes) {
  AnthropicRequest r;
  std::string text;
  // Each character takes two bytes, so the text is 1002 bytes long and 500 characters end at byte
  // 1000. A cut at 500 bytes would keep only 250 characters.
  for (int i = 0; i < 501; ++i) text += "\xc3\xbc";  // 501 × "ü"
  r.messages.push_back({"user", json::Value(text)});
  EXPECT_EQ(prompt::conversation_fingerprint(r),
            hex(util::siphash13(0, 0, "user\xff"s + text.substr(0, 1000) + "\xff")));
  EXPECT_EQ(prompt::conversation_fingerprint(AnthropicRequest{}), hex(util::siphash13(0, 0, "")));
}

TEST(InvariantPrefixFingerprint, FeedsSaltThenTwoOptionalJsonItems) {
  const std::uint64_t salt = 0x0102030405060708ULL;
  // An absent item is a single zero byte. The s suffix matters: without it the literal would end
  // at its first zero byte and add nothing.
  EXPECT_EQ(prompt::invariant_prefix_fingerprint_with_salt(salt, std::nullopt, std::nullopt),
            util::siphash13(0, 0, le64(salt) + "\x00\x00"s));
  // A present item is the byte 1, its compact JSON and 0xFF. An empty system string still counts
  // as present and is fed as two quote characters.
  EXPECT_EQ(prompt::invariant_prefix_fingerprint_with_salt(salt, json::Value(""), j(R"([{"name":"f"}])")),
            util::siphash13(0, 0, le64(salt) + "\x01\"\"\xff"s + "\x01" + R"([{"name":"f"}])" + "\xff"));
  EXPECT_NE(prompt::invariant_prefix_fingerprint_with_salt(salt, json::Value(""), std::nullopt),
            prompt::invariant_prefix_fingerprint_with_salt(salt, std::nullopt, std::nullopt));
  EXPECT_NE(prompt::invariant_prefix_fingerprint_with_salt(salt, json::Value("s"), std::nullopt),
            prompt::invariant_prefix_fingerprint_with_salt(salt + 1, json::Value("s"), std::nullopt));
}

TEST(InvariantPrefixFingerprint, ProcessSaltIsSetOnceAndUsed) {
  prompt::install_invariant_prefix_salt(11);
  // Read back instead of assuming 11, because an earlier test in the same process may already have
  // fixed the salt. Installing salt + 1 next is then sure to offer a different value.
  const std::uint64_t salt = prompt::invariant_prefix_salt();
  prompt::install_invariant_prefix_salt(salt + 1);
  EXPECT_EQ(prompt::invariant_prefix_salt(), salt);
  EXPECT_EQ(prompt::invariant_prefix_fingerprint(json::Value("sys"), std::nullopt),
            prompt::invariant_prefix_fingerprint_with_salt(salt, json::Value("sys"), std::nullopt));
}

TEST(InvariantPrefixFingerprint, ConcurrentFirstCallsAgreeOnOneSalt) {
  // Run alone (as ctest does) this races the first, lazily drawn salt; every caller must see the same value.
  std::vector<std::uint64_t> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element of a vector that is already full size, so no lock is
    // needed. The index is captured by copy because the loop goes on changing it.
    threads.emplace_back([&seen, i] { seen[i] = prompt::invariant_prefix_salt(); });
  }
  // Joining first makes every write to seen visible before the comparison reads it.
  for (auto& t : threads) t.join();
  for (std::uint64_t s : seen) EXPECT_EQ(s, seen[0]);
  // A salt that was drawn lazily must resist a later install just as an installed one does.
  prompt::install_invariant_prefix_salt(seen[0] + 1);
  EXPECT_EQ(prompt::invariant_prefix_salt(), seen[0]);
}

// Each value starts with a kind byte: 0 null, 1 boolean, 2 non-negative integer, 3 negative
// integer, 4 double, 5 string, 6 array, 7 object. Containers then give their element count, and
// the object's is 1, not 2, because cache_control is left out before counting. Integers take eight
// little-endian bytes, -2 in two's complement, and 1.5 is fed as its IEEE 754 bit pattern. Keys
// and strings end with 0xFF.
TEST(StructuralEncoding, ByteLayout) {
  EXPECT_EQ(structural(j(R"({"k":[null,false,true,7,-2,1.5,"s"],"cache_control":{"type":"ephemeral"}})")),
            util::siphash13(0, 0,
                            "\x07"s + le64(1) + "k\xff" + "\x06" + le64(7) + "\x00"s + "\x01\x00"s + "\x01\x01"s +
                                "\x02" + le64(7) + "\x03" + le64(static_cast<std::uint64_t>(-2)) + "\x04" +
                                le64(0x3FF8000000000000ULL) + "\x05s\xff"));
}

TEST(StructuralEncoding, CacheControlIgnoredAtEveryDepthAndKindsKeptApart) {
  EXPECT_EQ(structural(j(R"({"type":"text","text":"a","cache_control":{"type":"ephemeral"}})")),
            structural(j(R"({"type":"text","text":"a"})")));
  EXPECT_EQ(structural(j(R"([{"input_schema":{"properties":{"p":{"type":"string","cache_control":1}}}}])")),
            structural(j(R"([{"input_schema":{"properties":{"p":{"type":"string"}}}}])")));
  // The kind byte separates an integer from a double of equal value, and an empty array from an
  // empty object.
  EXPECT_NE(structural(j("1")), structural(j("1.0")));
  EXPECT_NE(structural(j("[]")), structural(j("{}")));
  // Only the exact key is skipped; a longer name that begins with it still counts.
  EXPECT_NE(structural(j(R"({"cache_controls":1})")), structural(j("{}")));
}

TEST(MessagePrefixDigests, LongestPrefixFirstAtMostCount) {
  const std::uint64_t salt = 99;
  std::vector<AnthropicMessage> list;
  for (int i = 0; i < 20; ++i) list.push_back({i % 2 ? "assistant" : "user", json::Value(std::to_string(i))});

  // Rehashes the first k messages from scratch, salt first, as an independent reference for each
  // digest in the returned list.
  auto digest_of_prefix = [&](std::size_t k) {
    util::SipHasher13 h(0, 0);
    h.write_u64(salt);
    for (std::size_t i = 0; i < k; ++i) {
      h.write_str(list[i].role);
      prompt::hash_json_ignoring_cache_control(h, list[i].content);
    }
    return h.finish();
  };

  auto all = prompt::message_prefix_digests_with_salt(salt, list, 16);
  ASSERT_EQ(all.size(), 16u);
  // Entry i covers the first 20 - i messages: all[0] covers 20 and all[15] covers 5. The prefixes
  // of 4 down to 1 messages fall outside the limit of 16.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(all[i], digest_of_prefix(20 - i)) << i;

  // With fewer messages than the limit there is one digest per non-empty prefix, here for 3, 2 and
  // 1 messages.
  std::vector<AnthropicMessage> three(list.begin(), list.begin() + 3);
  auto few = prompt::message_prefix_digests_with_salt(salt, three, 16);
  ASSERT_EQ(few.size(), 3u);
  EXPECT_EQ(few[0], digest_of_prefix(3));
  EXPECT_EQ(few[2], digest_of_prefix(1));

  EXPECT_TRUE(prompt::message_prefix_digests_with_salt(salt, {}, 16).empty());
  EXPECT_TRUE(prompt::message_prefix_digests_with_salt(salt, list, 0).empty());
  EXPECT_TRUE(prompt::message_prefix_digests(list, 0).empty());
}

TEST(MessagePrefixDigests, IgnoreCacheControl) {
  auto plain = messages({{"user", R"([{"type":"text","text":"a"}])"}});
  auto marked = messages({{"user", R"([{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}])"}});
  EXPECT_EQ(prompt::message_prefix_digests_with_salt(1, plain, 4),
            prompt::message_prefix_digests_with_salt(1, marked, 4));
}

// A tool counts as named only if tools is an array and some element has a string name. A numeric
// name, or a bare object in place of the array, does not qualify, while an unnamed tool ahead of a
// named one does no harm.
TEST(RequestShape, DeclaresNamedTool) {
  struct Case {
    const char* tools;  // nullptr: absent
    bool expected;
  };
  for (const Case& c :
       {Case{nullptr, false}, Case{R"([{"type":"other"}])", false}, Case{R"([{"type":"other"},{"name":"f"}])", true},
        Case{R"([{"name":7}])", false}, Case{R"({"name":"f"})", false}}) {
    AnthropicRequest r;
    // For the null case tools stays unset, which tests absence rather than a JSON null.
    if (c.tools != nullptr) r.tools = j(c.tools);
    auto shape = prompt::RequestShape::of(r, true);
    EXPECT_EQ(shape.declares_named_tool, c.expected) << (c.tools ? c.tools : "absent");
    EXPECT_TRUE(shape.reasoning_capable);
  }
}

}  // namespace
}  // namespace zv
