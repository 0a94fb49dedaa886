// The digest that trails a file's writer: the same digest as hashing the finished file, with the writer held
// back when it runs too far ahead, and a file shorter than its writer said named as a read error.
#include "llama_provision/trailing_digest.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "llama_provision/hub_transfer.hpp"
#include "support/temp_dir.hpp"
#include "test_files.hpp"

namespace zv::llama_provision {
namespace {

namespace fs = std::filesystem;

TEST(TrailingDigest, MatchesTheWholeFileFromItsFirstByteAlsoWhenResumed) {
  testing::TempDir dir;
  const auto path = dir.path / "f.partial";
  const auto bytes = file_bytes(3'000'000);
  for (const std::size_t already : {std::size_t{0}, std::size_t{1'234'567}}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(already));
    // A lag of 10 KB: the writer waits for the digest all the time.
    TrailingFileDigest digest(path, already, 10'000);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (std::size_t at = already; at < bytes.size(); at += 70'001) {
      const auto n = std::min<std::size_t>(70'001, bytes.size() - at);
      out.write(bytes.data() + at, static_cast<std::streamsize>(n));
      out.flush();
      digest.written_up_to(at + n);
    }
    EXPECT_EQ(digest.finish(bytes.size()).value(), sha256_hex(bytes)) << already;
  }
  { TrailingFileDigest dropped(path, 0); }  // ends without being finished

  std::ofstream(path, std::ios::binary | std::ios::trunc) << "short";
  TrailingFileDigest short_file(path, 5);
  auto out = short_file.finish(6);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "couldn't read " + path.string() + " while verifying its content: the file ended early");

  TrailingFileDigest missing(dir.path / "gone", 0);
  auto gone = missing.finish(0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "couldn't open " + (dir.path / "gone").string() + " to verify its content: No such file or directory");
}

}  // namespace
}  // namespace zv::llama_provision
