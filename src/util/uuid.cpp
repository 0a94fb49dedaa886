#include "util/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zv::util {

// The kernel's generator, read directly: one system call, where the TLS library's generator costs tens of
// microseconds of locking and fork checks per call (every response id takes one).
void fill_random(void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    const auto n = ::getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // No secure random source means no safe secret can be made; going on with weak values is worse.
      std::fputs("Zorvane: the system's secure random source failed; stopping.\n", stderr);
      std::abort();
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (count > 0) fill_random(out.data(), count);
  return out;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  fill_random(&v, sizeof v);
  return v;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

Uuid Uuid::new_v4() {
  Uuid u;
  fill_random(u.bytes.data(), u.bytes.size());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

std::string Uuid::simple() const { return to_hex(bytes.data(), bytes.size()); }

std::string Uuid::hyphenated() const {
  const std::string hex = simple();
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

std::string uuid_v4() { return Uuid::new_v4().hyphenated(); }
std::string uuid_v4_simple() { return Uuid::new_v4().simple(); }

}  // namespace zv::util
