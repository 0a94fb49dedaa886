#pragma once
// Unsigned subtraction that stops at zero.

#include <cstdint>

namespace zv::util {

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace zv::util
