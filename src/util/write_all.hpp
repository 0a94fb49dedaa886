#pragma once
// Writes a whole buffer to a file descriptor, again after an interrupted or partial write.

#include <string_view>

#include "util/result.hpp"

namespace zv::util {

// The error is the operating system's text.
Status write_all(int fd, std::string_view bytes);

}  // namespace zv::util
