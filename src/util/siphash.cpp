/*
 * Computes SipHash in one call or piece by piece, with both ways sharing SipState. Input is mixed
 * in as 8-byte words; leftover bytes are folded in last, together with the length. The streaming
 * hasher keeps the four state words between calls and works on a local copy.
 */
#include "util/siphash.hpp"

#include <array>

namespace zv::util {
namespace {

// b must lie between 1 and 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  SipState(std::uint64_t k0, std::uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }

  std::uint64_t finalize(std::uint64_t tail, std::uint64_t length, int c_rounds, int d_rounds) {
    // The tail fills at most the low seven bytes, leaving the top one for the length modulo 256: a
    // length of 259 is stored as 3.
    const std::uint64_t b = (length << 56) | tail;
    compress(b, c_rounds);
    v2 ^= 0xff;
    for (int i = 0; i < d_rounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Assembling from the last byte down gives the same word on any host: bytes 01 02 followed by
  // zeros load as 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, int c_rounds, int d_rounds) {
  SipState s(k0, k1);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.compress(load_le64(p + i), c_rounds);
  std::uint64_t tail = 0;
  // With 11 bytes, one word has been compressed and bytes 8 to 10 land at shifts 0, 8 and 16.
  for (std::size_t k = 0; i + k < n; ++k) tail |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
  return s.finalize(tail, n, c_rounds, d_rounds);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) {
  const SipState s(k0, k1);
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  SipState s{0, 0};
  s.v0 = v0_, s.v1 = v1_, s.v2 = v2_, s.v3 = v3_;
  length_ += size;
  std::size_t i = 0;
  // Bytes that complete a word begun by an earlier write, then whole words, then the rest kept for later.
  while (tail_size_ != 0 && i < size) {
    // After a write of 5 bytes, a write of 6 uses three to complete the word and leaves three as
    // the new tail.
    tail_ |= static_cast<std::uint64_t>(p[i++]) << (8 * tail_size_);
    if (++tail_size_ == 8) {
      s.compress(tail_, 1);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
  // If bytes are left here, the tail is empty, so whole words can be read straight from the input.
  for (; i + 8 <= size; i += 8) s.compress(load_le64(p + i), 1);
  for (; i < size; ++i) tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * tail_size_++);
  v0_ = s.v0, v1_ = s.v1, v2_ = s.v2, v3_ = s.v3;
}

void SipHasher13::write_u64(std::uint64_t value) {
  std::array<unsigned char, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  write(bytes.data(), bytes.size());
}

void SipHasher13::write_str(std::string_view text) {
  write(text);
  // The terminator keeps "ab" then "c" distinct from "a" then "bc"; 0xff never occurs in valid
  // UTF-8.
  write_u8(0xff);
}

std::uint64_t SipHasher13::finish() const {
  SipState s{0, 0};
  s.v0 = v0_, s.v1 = v1_, s.v2 = v2_, s.v3 = v3_;
  // Finalizing changes only the local copy, so later writes continue from the stored state.
  return s.finalize(tail_, length_, 1, 3);
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return siphash(k0, k1, bytes, 1, 3);
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return siphash(k0, k1, bytes, 2, 4);
}

}  // namespace zv::util
