/*
 * Turns the front part of a GGUF file into a GgufModelInfo, or into an error at the first thing
 * that does not fit. introspect_gguf checks the magic and the version, gathers the key/value pairs
 * into a map through read_gguf_string and read_value, then picks out the keys it needs. Every read
 * goes through one GgufReader that only moves forward, so calls must follow the file's layout
 * exactly: a field skipped or read at the wrong width would shift everything after it.
 */
#include "gguf/gguf_introspect.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "util/utf8.hpp"

namespace zv::gguf {

namespace fs = std::filesystem;

namespace {

// The names the messages give the fixed-width types, by type code.
constexpr const char* kTypeNames[] = {"a u8", "an i8", "a u16", "an i16", "a u32",  "an i32", "an f32",
                                      "a u8", "",      "",      "a u64",  "an i64", "an f64"};

// The count is the size of the whole item, not of the part that is lacking: a u32 cut off after
// one byte is still reported as 4 bytes.
std::string truncated(std::size_t bytes, std::string_view what, const std::string& why) {
  return fmt::format("truncated or unreadable GGUF file: expected {} more byte(s) for {}: {}", bytes, what, why);
}

template <class T>
T from_le(const unsigned char* bytes) {
  std::uint64_t v = 0;
  // Goes from the last byte to the first, so the result does not depend on the host's byte order:
  // the u16 bytes 02 01 give 1, then 1 * 256 + 2 = 258.
  for (std::size_t i = sizeof(T); i-- > 0;) v = (v << 8) | bytes[i];
  T out;
  if constexpr (std::is_floating_point_v<T>) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    const auto bits = static_cast<Bits>(v);
    // Copies the bit pattern instead of converting the number: 0x3f800000 has to become 1.0, where
    // a cast would give 1065353216.0.
    std::memcpy(&out, &bits, sizeof(T));
  } else {
    // Narrowing restores the sign of signed types: the i8 byte 0xff arrives as 255 and becomes -1.
    out = static_cast<T>(v);
  }
  return out;
}

template <class T>
Result<T> read_fixed(GgufReader& reader, std::string_view name) {
  unsigned char bytes[sizeof(T)];
  if (auto read = reader.read_exact(bytes, sizeof(T)); !read) return fail(truncated(sizeof(T), name, read.error()));
  return from_le<T>(bytes);
}

// Closes the descriptor on every path.
struct FdGuard {
  int fd;
  ~FdGuard() {
    // A failed open leaves -1 here, which must not be passed to close.
    if (fd >= 0) ::close(fd);
  }
};

// An absent key and a value that is no non-negative integer both give nullopt, which is why the
// caller's message names both causes.
std::optional<std::uint64_t> u64_of(const std::unordered_map<std::string, GgufValue>& map, const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second.as_u64();
}

}  // namespace

std::optional<std::uint64_t> GgufValue::as_u64() const {
  return std::visit(
      [](const auto& x) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(x)>;
        // bool has to be excluded by name because C++ counts it as an integral type; strings,
        // arrays and floats are refused by the same test.
        if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T> || !std::is_integral_v<T>) {
          return std::nullopt;
        } else if constexpr (std::is_signed_v<T>) {
          // Without this check an i32 of -1 would turn into 18446744073709551615.
          if (x < 0) return std::nullopt;
          return static_cast<std::uint64_t>(x);
        } else {
          return static_cast<std::uint64_t>(x);
        }
      },
      v);
}

// Copies from the buffer and refills it as often as needed. A request for 10 bytes with 4 left in
// the buffer takes those 4, reads again and takes 6. Zero bytes succeed without touching the file,
// and after a failure part of the output may already be written.
Result<void> GgufReader::read_exact(void* out, std::size_t n) {
  auto* dest = static_cast<unsigned char*>(out);
  while (n > 0) {
    // Refilling only once all buffered bytes are used up keeps unread ones from being overwritten.
    if (pos_ == end_) {
      ssize_t got;
      do {
        got = ::read(fd_, buffer_.data(), buffer_.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) return fail(std::strerror(errno));
      if (got == 0) return fail("unexpected end of file");
      pos_ = 0;
      // A read may return less than the buffer holds, so the end follows what arrived, and the
      // outer loop asks again if that was not enough.
      end_ = static_cast<std::size_t>(got);
    }
    const std::size_t take = std::min(n, end_ - pos_);
    std::memcpy(dest, buffer_.data() + pos_, take);
    pos_ += take;
    dest += take;
    n -= take;
  }
  return {};
}

Result<std::uint8_t> read_le_u8(GgufReader& reader) { return read_fixed<std::uint8_t>(reader, "a u8"); }
Result<std::uint32_t> read_le_u32(GgufReader& reader) { return read_fixed<std::uint32_t>(reader, "a u32"); }
Result<std::uint64_t> read_le_u64(GgufReader& reader) { return read_fixed<std::uint64_t>(reader, "a u64"); }

Result<std::string> read_gguf_string(GgufReader& reader) {
  auto length = read_le_u64(reader);
  if (!length) return std::move(length).take_error();
  // Checked before the string is allocated, so a corrupt length cannot demand a huge block of
  // memory; a length equal to the limit is still accepted.
  if (*length > kGgufMaxStringLength) {
    return fail(fmt::format(
        "implausible GGUF string length {} bytes (> {}) \u2014 treating as corrupt rather than attempting to read it",
        *length, kGgufMaxStringLength));
  }
  std::string text(static_cast<std::size_t>(*length), '\0');
  if (auto read = reader.read_exact(text.data(), text.size()); !read) {
    return fail(
        fmt::format("truncated or unreadable GGUF file: expected {} string byte(s): {}", *length, read.error()));
  }
  if (!util::is_valid_utf8(text)) {
    // The text is already known to be invalid; this walk only finds the position for the message.
    // If the sequence length comes back as 0 right after two ASCII characters, the index reported
    // is 2.
    std::size_t at = 0;
    while (at < text.size()) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c < 0x80) {
        ++at;
        continue;
      }
      const std::size_t n = util::utf8_sequence_length(text, at);
      if (n == 0) break;
      at += n;
    }
    return fail(fmt::format("GGUF string metadata value is not valid UTF-8: invalid utf-8 sequence from index {}", at));
  }
  return text;
}

Result<GgufValue> read_value(GgufReader& reader, std::uint32_t type_code, std::uint32_t depth) {
  // The caller starts at depth 0 and each array adds 1, which bounds the recursion and so the
  // stack. Eight arrays inside one another can hold scalars at depth 8; a ninth gets through only
  // if it is empty.
  if (depth > kGgufMaxNesting) {
    return fail(fmt::format("GGUF array nesting exceeds {} levels \u2014 treating as corrupt", kGgufMaxNesting));
  }
  // Also keeps the index into kTypeNames within its 13 entries.
  if (type_code > 12) {
    return fail(fmt::format("unknown GGUF metadata value type tag {} (real spec only defines 0-12)", type_code));
  }
  GgufValue out;
  const char* name = kTypeNames[type_code];
  auto put = [&]<std::size_t I, class T>(Result<T> read) -> Result<GgufValue> {
    if (!read) return std::move(read).take_error();
    // The alternative is chosen by index, which equals the type code, so the order of the variant
    // in GgufValue and the cases below must stay in step.
    out.v.template emplace<I>(*read);
    return std::move(out);
  };
  switch (type_code) {
    case 0: return put.template operator()<0>(read_fixed<std::uint8_t>(reader, name));
    case 1: return put.template operator()<1>(read_fixed<std::int8_t>(reader, name));
    case 2: return put.template operator()<2>(read_fixed<std::uint16_t>(reader, name));
    case 3: return put.template operator()<3>(read_fixed<std::int16_t>(reader, name));
    case 4: return put.template operator()<4>(read_fixed<std::uint32_t>(reader, name));
    case 5: return put.template operator()<5>(read_fixed<std::int32_t>(reader, name));
    case 6: return put.template operator()<6>(read_fixed<float>(reader, name));
    case 7: {
      auto byte = read_fixed<std::uint8_t>(reader, name);
      if (!byte) return std::move(byte).take_error();
      // Any non-zero byte counts as true, so 2 is accepted as well as 1.
      out.v.emplace<7>(*byte != 0);
      return out;
    }
    case 8: {
      auto text = read_gguf_string(reader);
      if (!text) return std::move(text).take_error();
      out.v.emplace<8>(std::move(*text));
      return out;
    }
    case 9: {
      // An array stores one element type and a count, then the bare elements without tags of their
      // own. The element type is checked by read_value as each item is read, so an empty array
      // passes whatever its type code.
      auto element_type = read_le_u32(reader);
      if (!element_type) return std::move(element_type).take_error();
      auto count = read_le_u64(reader);
      if (!count) return std::move(count).take_error();
      if (*count > kGgufMaxArrayLength) {
        return fail(fmt::format(
            "implausible GGUF array length {} (> {}) \u2014 treating as corrupt rather than attempting to read it",
            *count, kGgufMaxArrayLength));
      }
      GgufArray items;
      // The count is only a claim until the elements have been read: a tiny file that announces
      // 20,000,000 items reserves room for 1024, and the vector grows with what really arrives.
      items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, 1024)));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto item = read_value(reader, *element_type, depth + 1);
        if (!item) return std::move(item).take_error();
        items.push_back(std::move(*item));
      }
      out.v.emplace<9>(std::move(items));
      return out;
    }
    case 10: return put.template operator()<10>(read_fixed<std::uint64_t>(reader, name));
    case 11: return put.template operator()<11>(read_fixed<std::int64_t>(reader, name));
    // Only code 12 can reach this, since higher ones were refused above.
    default: return put.template operator()<12>(read_fixed<double>(reader, name));
  }
}

Result<GgufModelInfo> introspect_gguf(const fs::path& path) {
  GgufModelInfo info;
  std::error_code ec;
  // The error_code overload reports a missing or unreadable file as a result instead of throwing.
  info.file_size_bytes = fs::file_size(path, ec);
  if (ec) return fail(fmt::format("couldn't stat {}: {}", path.string(), ec.message()));
  // O_CLOEXEC keeps a child process started during the read from inheriting the descriptor.
  FdGuard fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return fail(fmt::format("couldn't open {}: {}", path.string(), std::strerror(errno)));
  GgufReader reader(fd.fd);

  unsigned char magic[4];
  if (auto read = reader.read_exact(magic, 4); !read) {
    return fail(fmt::format("couldn't read GGUF magic from {} (file may be empty or truncated): {}", path.string(),
                            read.error()));
  }
  if (std::memcmp(magic, "GGUF", 4) != 0) {
    return fail(fmt::format("{} is not a GGUF file: expected magic bytes b\"GGUF\", found [{}, {}, {}, {}]",
                            path.string(), magic[0], magic[1], magic[2], magic[3]));
  }
  auto version = read_le_u32(reader);
  if (!version) return std::move(version).take_error();
  if (*version < 2) {
    return fail(
        fmt::format("unsupported GGUF version {}: this reader only handles version >= 2 (64-bit "
                    "tensor/metadata counts) \u2014 version 1's 32-bit-count header layout is not implemented",
                    *version));
  }
  // The tensor count is not used, but its 8 bytes have to be consumed to reach the metadata count
  // behind it.
  if (auto tensors = read_le_u64(reader); !tensors) return std::move(tensors).take_error();
  auto kv_count = read_le_u64(reader);
  if (!kv_count) return std::move(kv_count).take_error();
  if (*kv_count > kGgufMaxKvCount) {
    return fail(
        fmt::format("implausible GGUF metadata_kv_count {} (> {}) \u2014 treating as corrupt rather than "
                    "attempting to read it",
                    *kv_count, kGgufMaxKvCount));
  }
  // Every pair is kept until the end because most of the wanted names begin with the architecture,
  // and that key may come after the ones that depend on it.
  std::unordered_map<std::string, GgufValue> map;
  map.reserve(static_cast<std::size_t>(*kv_count));
  for (std::uint64_t i = 0; i < *kv_count; ++i) {
    auto key = read_gguf_string(reader);
    if (!key) return std::move(key).take_error();
    auto type = read_le_u32(reader);
    if (!type) return std::move(type).take_error();
    auto value = read_value(reader, *type, 0);
    if (!value) return std::move(value).take_error();
    // When a key occurs twice, the later value wins.
    map.insert_or_assign(std::move(*key), std::move(*value));
  }

  const auto arch = map.find("general.architecture");
  if (arch == map.end() || !std::holds_alternative<std::string>(arch->second.v)) {
    return fail("missing required GGUF key 'general.architecture' (or it isn't a real string value)");
  }
  info.architecture = std::get<std::string>(arch->second.v);
  const std::string& a = info.architecture;
  // With the architecture "llama" the first name is "llama.context_length". The pointers lead into
  // info, so it must not be moved before the loop below has filled them.
  const std::pair<std::string, std::uint64_t*> required[] = {
      {a + ".context_length", &info.context_length},
      {a + ".embedding_length", &info.embedding_length},
      {a + ".block_count", &info.block_count},
      {a + ".attention.head_count", &info.head_count},
      {a + ".attention.head_count_kv", &info.head_count_kv},
  };
  auto missing = [](const std::string& key) {
    return fail(fmt::format("missing required GGUF key '{}' (or it isn't a real non-negative integer value)", key));
  };
  // Stops at the first key without a usable value, in table order; a stored 0 is accepted, while
  // an array of per-layer numbers counts as missing.
  for (const auto& [key, field] : required) {
    auto value = u64_of(map, key);
    if (!value) return missing(key);
    *field = *value;
  }
  auto file_type = u64_of(map, "general.file_type");
  if (!file_type) return missing("general.file_type");
  // Keeps the low 32 bits, the width of the field: 0x100000007 becomes 7.
  info.file_type = static_cast<std::uint32_t>(*file_type & 0xffff'ffffu);
  // From here on the keys are optional: an absent one, or one with an unsuitable value, leaves its
  // field empty and does not fail the file.
  info.key_length = u64_of(map, a + ".attention.key_length");
  info.full_attention_interval = u64_of(map, a + ".full_attention_interval");
  info.nextn_predict_layers = u64_of(map, a + ".nextn_predict_layers");
  info.expert_count = u64_of(map, a + ".expert_count");
  info.expert_used_count = u64_of(map, a + ".expert_used_count");
  return info;
}

}  // namespace zv::gguf
