/*
 * Writes all bytes to a descriptor, continuing after partial or interrupted writes; on another
 * error, earlier bytes may already be written.
 */
#include "util/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv::util {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zv::util
