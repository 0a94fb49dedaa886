/*
 * Checks generated version-4 UUIDs by shape and by difference between draws. Because the values
 * are random, the tests assert fixed positions, lengths and set sizes instead of whole strings.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace zv::util;

namespace zv {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(UuidTest, FormsAndVersionBits) {
  for (int i = 0; i < 50; ++i) {
    const Uuid u = Uuid::new_v4();
    const std::string h = u.hyphenated();
    ASSERT_EQ(h.size(), 36u);
    for (std::size_t k = 0; k < h.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(h[k], '-');
      } else {
        EXPECT_TRUE(is_lower_hex(h[k])) << h;
      }
    }
    EXPECT_EQ(h[14], '4') << h;
    // The character at index 19 opens the fourth group. Its top two bits are the variant 10, so
    // only 8 (1000), 9 (1001), a (1010) and b (1011) can occur.
    EXPECT_NE(std::string("89ab").find(h[19]), std::string::npos) << h;
    std::string without_hyphens = h;
    std::erase(without_hyphens, '-');
    EXPECT_EQ(u.simple(), without_hyphens);
  }
  EXPECT_EQ(uuid_v4_simple().size(), 32u);
}

TEST(UuidTest, RandomValuesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(uuid_v4());
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
  EXPECT_NE(random_u64(), random_u64());  // equal with probability 2^-64
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>{0x00, 0xff, 0x10}), "00ff10");
}

}  // namespace
}  // namespace zv
