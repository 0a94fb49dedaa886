#pragma once
// Version-4 UUIDs and secret random values, all from the operating system's secure random source
// (OpenSSL RAND_bytes). If that source ever fails the process stops: it never falls back to weak values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::util {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid new_v4();
  std::string hyphenated() const;  // "2f1c6a3e-9b0d-4c6f-8a21-5d3e7f9a0b1c": 36 lower-case characters
  std::string simple() const;      // the same 32 hexadecimal digits without hyphens
};

// Shorthands for a fresh random UUID's two text forms.
std::string uuid_v4();
std::string uuid_v4_simple();

std::vector<std::uint8_t> random_bytes(std::size_t count);
void fill_random(void* data, std::size_t size);
std::uint64_t random_u64();

// Lower-case hexadecimal form of bytes ("00ff10").
std::string to_hex(const std::uint8_t* data, std::size_t size);
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) { return to_hex(bytes.data(), bytes.size()); }

}  // namespace zv::util
