#pragma once
// The one recursive delete of provisioning: it removes a tree only when the path lies strictly inside the
// application-data directory (lexically, after normalisation), so no catalog text or bug can aim it elsewhere.

#include <filesystem>
#include <system_error>

namespace zv::llama_provision {

bool lies_under(const std::filesystem::path& root, const std::filesystem::path& path);

// Removes `path` and everything in it when it lies under `root`; otherwise removes nothing and sets
// `ec` to permission_denied.
std::uintmax_t remove_all_under(const std::filesystem::path& root, const std::filesystem::path& path,
                                std::error_code& ec);

}  // namespace zv::llama_provision
