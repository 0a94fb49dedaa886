/*
 * Exercises the reader of GGUF metadata with files built byte by byte. A test composes a header
 * and key/value pairs in memory, the fixture writes them to a temporary file, and introspect_gguf
 * returns either the model's facts or an error sentence, which is compared in full. A pair is a
 * length-prefixed key, a 32-bit type code and the value, and the count in the header has to match
 * the pairs that follow. Most cases carry a single deliberate fault, and the sentence shows which
 * check met it.
 */
#include "gguf/gguf_introspect.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "support/gguf_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_gguf.hpp"

namespace zv::llama_provision {
namespace {

using testing::GgufBytes;

// A header with every required key for the "llama" architecture, then `extra` pairs written by the caller.
GgufBytes valid_model(std::uint64_t extra_pairs = 0, const std::function<void(GgufBytes&)>& extra = {}) {
  GgufBytes b;
  // Seven is the number of pairs written below. extra_pairs must equal what extra writes: a lower
  // count leaves the last pairs unread, a higher one sends the reader past the end of the file.
  b.header(7 + extra_pairs);
  b.kv_str("general.architecture", "llama");
  b.kv_u32("general.file_type", 15);
  b.kv_u32("llama.context_length", 8192);
  b.kv_u32("llama.embedding_length", 64);
  b.kv_u32("llama.block_count", 2);
  b.kv_u32("llama.attention.head_count", 4);
  b.kv_u32("llama.attention.head_count_kv", 2);
  if (extra) extra(b);
  return b;
}

class GgufFiles : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before
  // anything reads the file. Calls without a name write the same m.gguf again and replace its
  // contents.
  std::filesystem::path write(const std::string& bytes, const std::string& name = "m.gguf") {
    auto path = dir.path / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  Result<gguf::GgufModelInfo> read(const std::string& bytes) { return gguf::introspect_gguf(write(bytes)); }
};

// The counterpart to the hand-made headers: a complete small model file, whose size is also
// compared with the file system's. It has no expert count, and the optional field stays empty
// instead of failing the read.
TEST_F(GgufFiles, ReadsTheFactsOfARealTinyModel) {
  auto files = testing::write_tiny_llama_model(dir.path);
  auto info = gguf::introspect_gguf(files.model);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->architecture, "llama");
  EXPECT_EQ(info->context_length, testing::kTinyContextLength);
  EXPECT_EQ(info->embedding_length, testing::kTinyEmbeddingWidth);
  EXPECT_EQ(info->file_size_bytes, std::filesystem::file_size(files.model));
  EXPECT_FALSE(info->expert_count);
}

TEST_F(GgufFiles, ReadsEveryFieldAndKeepsTheLaterOfTwoEqualKeys) {
  // Five pairs follow, two of them (context length and file type) repeating keys that valid_model
  // has already written.
  auto b = valid_model(5, [](GgufBytes& b) {
    b.kv_u32("llama.context_length", 4096);  // the later value wins
    b.str("llama.expert_count");
    b.u32(11);  // i64
    b.u64(64);
    b.str("llama.expert_used_count");
    b.u32(5);  // negative i32: absent
    // As an i32 this is -1. An optional key with an unusable value is dropped without an error,
    // while the required context length in the fault table below fails the read for the same
    // value.
    b.u32(static_cast<std::uint32_t>(-1));
    b.str("llama.attention.key_length");
    b.u32(6);  // f32: absent
    b.u32(0x3f800000);
    b.str("general.file_type");
    b.u32(10);  // above 32 bits: the low half is kept
    // 0x1'0000'0007 cut to its low 32 bits is 7. The first file type was 15, so the 7 also shows
    // that the later pair replaced it.
    b.u64(0x1'0000'0007ULL);
  });
  auto info = read(b.out);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->context_length, 4096u);
  EXPECT_EQ(info->block_count, 2u);
  EXPECT_EQ(info->head_count_kv, 2u);
  EXPECT_EQ(info->expert_count, 64u);
  EXPECT_FALSE(info->expert_used_count);
  EXPECT_FALSE(info->key_length);
  EXPECT_EQ(info->file_type, 7u);
}

// Writes one extra pair "x" of the array type: nested `depth` levels deep, the innermost holding `inner` u8s.
void nested_arrays(GgufBytes& b, int depth, std::uint64_t inner) {
  b.str("x");
  b.u32(9);
  // Each level writes an element type and a count. For depth 2 and inner 1 that gives type 9 count
  // 1, then type 0 count 1, then one byte. The nesting limit is met on an element and not on an
  // array's head: nine levels with one byte inside are refused, while nine levels with an empty
  // innermost array are read.
  for (int level = 0; level < depth; ++level) {
    const bool innermost = level == depth - 1;
    b.u32(innermost ? 0 : 9);
    b.u64(innermost ? inner : 1);
  }
  for (std::uint64_t i = 0; i < inner; ++i) b.out.push_back('\x01');
}

// Each limit is tried from both sides. One above it gives the "implausible" sentence although the
// file is also cut short, so the limit is checked before any data is read. Exactly at it the check
// passes, and the read then fails on the missing bytes, which is why those cases expect a
// "truncated" sentence.
TEST_F(GgufFiles, LimitsAndFaultsGiveTheirSentences) {
  struct Case {
    const char* name;
    std::function<GgufBytes()> make;
    std::string expected;  // empty: the read succeeds
  };
  const Case cases[] = {
      {"version 1",
       [] {
         GgufBytes b;
         b.header(0, 1);
         return b;
       },
       "unsupported GGUF version 1: this reader only handles version >= 2 (64-bit tensor/metadata counts) \u2014 "
       "version 1's 32-bit-count header layout is not implemented"},
      {"version 2 is read",
       [] {
         auto b = valid_model();
         // The version is a little-endian u32 right after the four magic bytes, so index 4 is its
         // low byte.
         b.out[4] = 2;
         return b;
       },
       ""},
      {"pair count above the limit",
       [] {
         GgufBytes b;
         b.header(100'001);
         return b;
       },
       "implausible GGUF metadata_kv_count 100001 (> 100000) \u2014 treating as corrupt rather than attempting to read "
       "it"},
      {"pair count at the limit passes the check",
       [] {
         GgufBytes b;
         // After the count comes the length of the first key, a u64, which explains the 8 missing
         // bytes in the sentence.
         b.header(100'000);
         return b;
       },
       "truncated or unreadable GGUF file: expected 8 more byte(s) for a u64: unexpected end of file"},
      {"string one byte too long",
       [] {
         GgufBytes b;
         b.header(1);
         b.u64(16'777'217);
         return b;
       },
       "implausible GGUF string length 16777217 bytes (> 16777216) \u2014 treating as corrupt rather than attempting "
       "to "
       "read it"},
      {"string at the limit passes the check",
       [] {
         GgufBytes b;
         b.header(1);
         // The length belongs to the first key, so keys are held to the same limit of 16 * 1024 *
         // 1024 bytes as other strings.
         b.u64(16'777'216);
         return b;
       },
       "truncated or unreadable GGUF file: expected 16777216 string byte(s): unexpected end of file"},
      {"array one element too long",
       [] {
         GgufBytes b;
         b.header(1);
         b.str("x");
         b.u32(9);
         b.u32(0);
         b.u64(20'000'001);
         return b;
       },
       "implausible GGUF array length 20000001 (> 20000000) \u2014 treating as corrupt rather than attempting to read "
       "it"},
      {"array at the limit passes the check",
       [] {
         GgufBytes b;
         b.header(1);
         b.str("x");
         b.u32(9);
         b.u32(0);
         // The count is accepted and the very first u8 element is missing, hence 1 byte and not
         // 20000000.
         b.u64(20'000'000);
         return b;
       },
       "truncated or unreadable GGUF file: expected 1 more byte(s) for a u8: unexpected end of file"},
      {"value at depth 8 is read", [] { return valid_model(1, [](GgufBytes& b) { nested_arrays(b, 8, 1); }); }, ""},
      {"non-empty array at depth 8", [] { return valid_model(1, [](GgufBytes& b) { nested_arrays(b, 9, 1); }); },
       "GGUF array nesting exceeds 8 levels \u2014 treating as corrupt"},
      {"empty array at depth 8", [] { return valid_model(1, [](GgufBytes& b) { nested_arrays(b, 9, 0); }); }, ""},
      {"type code 13",
       [] {
         GgufBytes b;
         b.header(1);
         b.str("x");
         // 13 is the first code above the defined range of 0 to 12.
         b.u32(13);
         return b;
       },
       "unknown GGUF metadata value type tag 13 (real spec only defines 0-12)"},
      {"invalid UTF-8 key",
       [] {
         GgufBytes b;
         b.header(1);
         // The byte 0xff never occurs in UTF-8; it stands after the "a", so the error names index
         // 1.
         b.str("a\xff");
         return b;
       },
       "GGUF string metadata value is not valid UTF-8: invalid utf-8 sequence from index 1"},
      {"truncated i16",
       [] {
         GgufBytes b;
         b.header(1);
         b.str("x");
         b.u32(3);
         // One of the two bytes is there, but the sentence gives the size of the whole value, 2,
         // and not the number still missing.
         b.out += 'a';
         return b;
       },
       "truncated or unreadable GGUF file: expected 2 more byte(s) for an i16: unexpected end of file"},
      {"architecture as an array",
       [] {
         GgufBytes b;
         b.header(1);
         b.str("general.architecture");
         b.u32(9);
         // An empty array of strings (code 8) is well formed and reads without a fault; the
         // refusal comes afterwards, when the required key turns out not to be a string.
         b.u32(8);
         b.u64(0);
         return b;
       },
       "missing required GGUF key 'general.architecture' (or it isn't a real string value)"},
      {"block count as a float",
       [] {
         GgufBytes b;
         b.header(6);
         // The architecture's name is the prefix of the other required keys, so both the keys here
         // and the one in the error start with "qwen3".
         b.kv_str("general.architecture", "qwen3");
         b.kv_u32("qwen3.context_length", 1);
         b.kv_u32("qwen3.embedding_length", 1);
         b.str("qwen3.block_count");
         b.u32(6);
         // These are the bits of 1.0f. Even a float with a whole value doesn't count as an
         // integer. The file type is missing too, yet the block count is the one reported.
         b.u32(0x3f800000);
         b.kv_u32("qwen3.attention.head_count", 1);
         b.kv_u32("qwen3.attention.head_count_kv", 1);
         return b;
       },
       "missing required GGUF key 'qwen3.block_count' (or it isn't a real non-negative integer value)"},
      {"negative context length",
       [] {
         GgufBytes b;
         b.header(2);
         b.kv_str("general.architecture", "llama");
         b.str("llama.context_length");
         b.u32(5);
         // Read as an i32 this is -1. Other required keys are also missing, but the context length
         // is reported first.
         b.u32(0xffffffff);
         return b;
       },
       "missing required GGUF key 'llama.context_length' (or it isn't a real non-negative integer value)"},
      {"no file type",
       [] {
         GgufBytes b;
         b.header(6);
         b.kv_str("general.architecture", "llama");
         // Together with the architecture these five make the six pairs of the header, so the file
         // type is the one required key left out.
         for (const char* k : {"llama.context_length", "llama.embedding_length", "llama.block_count",
                               "llama.attention.head_count", "llama.attention.head_count_kv"})
           b.kv_u32(k, 1);
         return b;
       },
       "missing required GGUF key 'general.file_type' (or it isn't a real non-negative integer value)"},
  };
  for (const auto& c : cases) {
    auto info = read(c.make().out);
    if (c.expected.empty()) {
      // The message to the right is evaluated only when the check fails, so error() isn't asked of
      // a successful read.
      EXPECT_TRUE(info) << c.name << ": " << info.error();
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error(), c.expected) << c.name;
    }
  }
}

TEST_F(GgufFiles, FileLevelFaultsNameTheFile) {
  // An empty file exists and can be examined, so it gets as far as the magic bytes before it
  // fails.
  auto empty = write("", "empty.gguf");
  EXPECT_EQ(gguf::introspect_gguf(empty).error(), "couldn't read GGUF magic from " + empty.string() +
                                                      " (file may be empty or truncated): unexpected end of file");
  // The sentence lists the bytes found in decimal: 71, 71, 77, 76 spell "GGML".
  auto wrong = write("GGML\x03\0\0\0", "wrong.gguf");
  EXPECT_EQ(gguf::introspect_gguf(wrong).error(),
            wrong.string() + " is not a GGUF file: expected magic bytes b\"GGUF\", found [71, 71, 77, 76]");
  // A missing file fails earlier than the two above, when its size is asked for, so the sentence
  // speaks of stat and carries the system's error text.
  auto missing = dir.path / "absent.gguf";
  EXPECT_EQ(gguf::introspect_gguf(missing).error(),
            "couldn't stat " + missing.string() + ": No such file or directory");
}

}  // namespace
}  // namespace zv::llama_provision
