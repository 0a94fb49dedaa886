/*
 * Runs three yes-or-no text checks over tables of inputs: a single path component, a repository id
 * of two parts, and a lowercase SHA-256 digest in hex. Each test walks its own table and compares
 * the answer with the expected one. A mismatch prints the text and the loop goes on, so one run
 * shows every failing row.
 */
#include "util/path_check.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace zv::util;

namespace {

using zv::util::is_lower_hex_sha256;
using zv::util::is_safe_path_component;
using zv::util::is_safe_repo_id;

struct Case {
  std::string text;
  bool expected;
};

TEST(PathCheck, PathComponent) {
  // Two adjacent dots are refused even inside a name, single ones are not. The NUL row passes its
  // length, 3, since a plain literal would end at "a".
  const Case cases[] = {
      {"model.gguf", true},
      {"a.b", true},
      {"Qwen3.6-27B-UD-Q4_K_XL.gguf", true},
      {"café", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {"a/b", false},
      {"/abs", false},
      {"a\\b", false},
      {"\\abs", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"c1\xC2\x85next-line", false},  // U+0085, a C1 control character
      {"c1\xC2\x9F", false},           // U+009F
      {"nbsp\xC2\xA0ok", true},        // U+00A0 is not a control character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_path_component(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(PathCheck, RepositoryId) {
  // Exactly one slash with a non-empty part on both sides; each part is held to the component
  // rules too, so "org/.." fails.
  const Case cases[] = {
      {"org/repo", true},    {"mlx-community/Qwen3.6-27B-4bit", true},
      {"org", false},        {"org/", false},
      {"/repo", false},      {"org/a/b", false},
      {"org/..", false},     {"org\\repo", false},
      {"./repo", false},     {"", false},
      {"org/re\npo", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_repo_id(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(PathCheck, Sha256Digest) {
  // Both the length and the alphabet count: 63 and 65 digits fail, and "g" and "/" are the
  // neighbours just outside a-f and 0-9.
  const Case cases[] = {
      {std::string(64, 'a'), true},         {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {std::string(64, 'A'), false},        {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},        {std::string(63, 'a') + "g", false},
      {std::string(62, 'a') + "/.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_lower_hex_sha256(c.text), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
