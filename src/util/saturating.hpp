#pragma once
// Unsigned arithmetic that stops at its bounds: a sum at the 64-bit maximum, a difference at zero.

#include <cstdint>

namespace zv::util {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace zv::util
