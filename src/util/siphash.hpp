#pragma once
// SipHash-1-3 with a 128-bit key (k0, k1) and a 64-bit result, the keyed hash behind salted fingerprints.
// The streaming form gives the same result as hashing the concatenation of everything written, the way
// Rust's SipHasher13 does; write_str adds the 0xff terminator that Rust's `Hash` for str writes.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zv::util {

class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1);

  void write(const void* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  void write_u8(std::uint8_t value) { write(&value, 1); }
  void write_u64(std::uint64_t value);    // eight bytes, little-endian
  void write_str(std::string_view text);  // the bytes, then one 0xff byte

  // The hash of everything written so far; the hasher can go on being written to afterwards.
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // up to 7 pending bytes, little-endian
  std::size_t tail_size_ = 0;
  std::uint64_t length_ = 0;  // total bytes written
};

// One-shot SipHash-1-3 of `bytes`.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// One-shot SipHash-2-4 (the original parameters); kept beside 1-3 because both share one core.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace zv::util
