#pragma once
// Owner-only directories: every directory the gateway makes for state, logs or conversation data is created
// with mode 0700 from the start (never chmod-ed afterwards).

#include <filesystem>

#include "util/result.hpp"

namespace zv::util {

// Creates every missing directory of `dir` with mode 0700; existing directories are left as they are. A parent
// the process may not write to is fine when it already exists. The error is the operating system's text.
Status create_private_directories(const std::filesystem::path& dir);

}  // namespace zv::util
