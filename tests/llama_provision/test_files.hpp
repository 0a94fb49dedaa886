#pragma once
// File contents for the set-up tests: a repeatable byte pattern (different for each seed) and a whole-file read.

#include <cstddef>
#include <string>

#include "support/file_text.hpp"

namespace zv::llama_provision {

inline std::string file_bytes(std::size_t n, int seed = 0) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 17 + i / 997) & 0xff);
  return out;
}

using testing::read_file;

}  // namespace zv::llama_provision
