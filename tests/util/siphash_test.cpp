#include "util/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace zv::util;

namespace zv {
namespace {

std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;  // key bytes 00..0f
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

// The published SipHash-2-4 vectors (key 00..0f, message 00..n-1) pin the shared core: the key schedule,
// the rounds, the block reading and the length byte.
TEST(SipHashTest, ReferenceVectorsOfTheSharedCore) {
  EXPECT_EQ(siphash24(kRefK0, kRefK1, counting_bytes(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(kRefK0, kRefK1, counting_bytes(1)), 0x74f839c593dc67fdULL);
  EXPECT_EQ(siphash24(kRefK0, kRefK1, counting_bytes(15)), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash24(kRefK0, kRefK1, counting_bytes(63)), 0x958a324ceb064572ULL);
}

TEST(SipHashTest, SipHash13Vectors) {
  // Key 00..0f, message 00..n-1.
  EXPECT_EQ(siphash13(kRefK0, kRefK1, counting_bytes(0)), 0xabac0158050fc4dcULL);
  // Zero key, message 00..n-1: the values CPython's siphash13 string hash gives with hash seed 0.
  const std::pair<std::size_t, std::uint64_t> zero_key[] = {
      {1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},  {3, 0x4d4c9a4a8ef6e0adULL},
      {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},  {9, 0x75927f9d95124362ULL},
      {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL}, {63, 0x385d3e39e5f37359ULL},
  };
  for (const auto& [n, expected] : zero_key) EXPECT_EQ(siphash13(0, 0, counting_bytes(n)), expected) << n;
  EXPECT_EQ(siphash13(0, 0, "hello world"), 0xb1b1f2e707e4ac8aULL);
}

TEST(SipHashTest, StreamingEqualsOneShotWhateverTheSplits) {
  const std::string msg = counting_bytes(40);
  for (std::size_t split = 0; split <= msg.size(); ++split) {
    SipHasher13 h(kRefK0, kRefK1);
    h.write(std::string_view(msg).substr(0, split));
    h.write(std::string_view(msg).substr(split));
    EXPECT_EQ(h.finish(), siphash13(kRefK0, kRefK1, msg)) << split;
  }
  SipHasher13 h(1, 2);
  h.write_str("ab");
  h.write_u64(0x0102030405060708ULL);
  EXPECT_EQ(h.finish(), siphash13(1, 2, std::string("ab\xff\x08\x07\x06\x05\x04\x03\x02\x01", 11)));
  // finish() leaves the hasher usable.
  SipHasher13 g(1, 2);
  g.write("abc");
  (void)g.finish();
  g.write("def");
  EXPECT_EQ(g.finish(), siphash13(1, 2, "abcdef"));
}

}  // namespace
}  // namespace zv
