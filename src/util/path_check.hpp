#pragma once
// The one check for outside text that becomes a single file or directory name, and the one check for
// "owner/name" repository ids. Every path built from catalog entries, routes or request bodies goes through
// these.
#include <string_view>

namespace zv::util {

// True when the text can be used as one plain path component: not empty, no "/" or "\", no ".." anywhere,
// not "." (so never absolute), and no NUL or other control character (U+0000..U+001F, U+007F..U+009F).
bool is_safe_path_component(std::string_view text);

// True when the text is exactly two safe path components joined by a single "/": "org/repo".
bool is_safe_repo_id(std::string_view text);

// True when the text is exactly 64 lower-case hexadecimal digits (a SHA-256 digest as written in catalogs).
bool is_lower_hex_sha256(std::string_view text);

}  // namespace zv::util
