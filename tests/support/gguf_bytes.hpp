#pragma once
// GGUF bytes built by hand, so a test can write exactly the header, limit or fault it needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::testing {

struct GgufBytes {
  std::string out;
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void str(std::string_view s) {
    u64(s.size());
    out += s;
  }
  void header(std::uint64_t kv_count, std::uint32_t version = 3) {
    out += "GGUF";
    u32(version);
    u64(0);
    u64(kv_count);
  }
  void kv_str(std::string_view key, std::string_view value) {
    str(key);
    u32(8);
    str(value);
  }
  void kv_u32(std::string_view key, std::uint32_t value) {
    str(key);
    u32(4);
    u32(value);
  }
};

// A complete header (no tensors) of a model of architecture `arch`, with an expert count when given.
inline std::string gguf_header_of(std::string_view arch, std::optional<std::uint32_t> expert_count = std::nullopt) {
  GgufBytes b;
  b.header(expert_count ? 8 : 7);
  b.kv_str("general.architecture", arch);
  b.kv_u32("general.file_type", 15);
  const std::string a(arch);
  b.kv_u32(a + ".context_length", 8192);
  b.kv_u32(a + ".embedding_length", 64);
  b.kv_u32(a + ".block_count", 2);
  b.kv_u32(a + ".attention.head_count", 4);
  b.kv_u32(a + ".attention.head_count_kv", 2);
  if (expert_count) b.kv_u32(a + ".expert_count", *expert_count);
  return b.out;
}

}  // namespace zv::testing
