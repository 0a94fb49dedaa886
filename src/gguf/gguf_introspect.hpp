#pragma once
// Reads the header and metadata of a GGUF model file (version 2 or later) and returns the few facts the gateway
// needs about the model inside. Defensive: every count and length from the file is bounded before anything is
// allocated for it, array nesting is limited, and every failure is one sentence naming the file or the key. Only
// the metadata is read; tensor descriptions and data are never touched. Blocking: run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace zv::gguf {

inline constexpr std::uint64_t kGgufMaxKvCount = 100'000;
inline constexpr std::uint64_t kGgufMaxStringLength = 16'777'216;
inline constexpr std::uint64_t kGgufMaxArrayLength = 20'000'000;
inline constexpr std::uint32_t kGgufMaxNesting = 8;

struct GgufValue;
using GgufArray = std::vector<GgufValue>;

// One metadata value: one alternative per GGUF type code (0 to 12), in code order.
struct GgufValue {
  std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t, std::int32_t, float, bool,
               std::string, GgufArray, std::uint64_t, std::int64_t, double>
      v;
  // The value as an unsigned 64-bit integer: unsigned integers of any width, and signed ones that are not negative.
  std::optional<std::uint64_t> as_u64() const;
};

struct GgufModelInfo {
  std::string architecture;
  std::uint32_t file_type = 0;
  std::uint64_t context_length = 0;
  std::uint64_t embedding_length = 0;
  std::uint64_t block_count = 0;
  std::uint64_t head_count = 0;
  std::uint64_t head_count_kv = 0;
  std::optional<std::uint64_t> key_length;
  std::optional<std::uint64_t> full_attention_interval;
  std::optional<std::uint64_t> nextn_predict_layers;
  std::optional<std::uint64_t> expert_count;
  std::optional<std::uint64_t> expert_used_count;
  std::uint64_t file_size_bytes = 0;
};

Result<GgufModelInfo> introspect_gguf(const std::filesystem::path& path);

// A buffered little-endian reader over an open file (8 KiB reads).
class GgufReader {
 public:
  explicit GgufReader(int fd) : fd_(fd) {}
  // Reads exactly `n` bytes; the error is the system's text (or "unexpected end of file").
  Result<void> read_exact(void* out, std::size_t n);

 private:
  int fd_;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(8192);
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

Result<std::uint8_t> read_le_u8(GgufReader& reader);
Result<std::uint32_t> read_le_u32(GgufReader& reader);
Result<std::uint64_t> read_le_u64(GgufReader& reader);
Result<std::string> read_gguf_string(GgufReader& reader);
Result<GgufValue> read_value(GgufReader& reader, std::uint32_t type_code, std::uint32_t depth);

}  // namespace zv::gguf
