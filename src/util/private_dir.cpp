/*
 * Builds a path from its first component down, trying mkdir before looking at what exists, so
 * another process creating the same directory meanwhile does no harm. Directories made before a
 * failure stay.
 */
#include "util/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace zv::util {

namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Status create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // Saved at once because stat below may overwrite errno.
    const int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      // stat follows symbolic links, so a link to a directory is accepted.
      if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(os_error(ENOTDIR));
    }
    if (err == EACCES || err == EPERM || err == EROFS) {
      // A parent we may not write to can still hold the directory we need.
      struct stat st {};
      if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    return fail(os_error(err));
  }
  return {};
}

}  // namespace zv::util
