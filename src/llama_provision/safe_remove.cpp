/*
 * Compares root and path component by component, so for the root `/data/app` the path
 * `/data/app/models/x` passes while `/data/application` and `/data/app/` are refused. Deletion
 * happens only after that check.
 */
#include "llama_provision/safe_remove.hpp"

namespace zv::llama_provision {

namespace fs = std::filesystem;

bool lies_under(const fs::path& root, const fs::path& path) {
  if (root.empty() || !root.is_absolute() || !path.is_absolute()) return false;
  const auto r = root.lexically_normal();
  const auto p = path.lexically_normal();
  auto ri = r.begin();
  auto pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == r.end()) break;  // a trailing separator of the root
    if (pi == p.end() || *ri != *pi) return false;
  }
  // Strictly inside: at least one more non-empty component.
  for (; pi != p.end(); ++pi) {
    if (!pi->empty()) return true;
  }
  return false;
}

std::uintmax_t remove_all_under(const fs::path& root, const fs::path& path, std::error_code& ec) {
  // A path that doesn't exist gives 0 with `ec` clear, so a refusal shows in `ec`, not in the
  // count.
  ec.clear();
  if (!lies_under(root, path)) {
    ec = std::make_error_code(std::errc::permission_denied);
    return 0;
  }
  return fs::remove_all(path, ec);
}

}  // namespace zv::llama_provision
