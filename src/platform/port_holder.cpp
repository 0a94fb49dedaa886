#include "platform/port_holder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cwctype>
#include <string>

#include "util/utf8.hpp"

namespace zv::platform {

namespace {

// Full Unicode lower-casing of UTF-8 text as far as the C library knows it; bytes that do not decode are kept.
std::string lower_utf8(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) >= 0x80 && util::utf8_sequence_length(text, i) == 0) {
      out.push_back(text[i++]);
      continue;
    }
    const char32_t cp = util::decode_utf8(text, i);
    util::append_utf8(out, static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp))));
  }
  return out;
}

}  // namespace

bool port_holder_is_another_zorvane(std::string_view command_line) {
  constexpr std::string_view kBundleMarker = ".app/Contents/MacOS/";
  const auto at = command_line.find(kBundleMarker);
  if (at == std::string_view::npos) return false;
  std::string_view bundle = command_line.substr(0, at);
  const auto slash = bundle.rfind('/');
  if (slash != std::string_view::npos) bundle = bundle.substr(slash + 1);
  const std::string name = lower_utf8(bundle);
  if (name == "zorvane") return true;
  constexpr std::string_view kCopyPrefix = "zorvane ";
  if (name.size() <= kCopyPrefix.size() || !name.starts_with(kCopyPrefix)) return false;
  for (std::size_t i = kCopyPrefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

namespace {

// Where the link to a process's executable points; " (deleted)" is dropped from a file replaced since it started.
std::string executable_path(const std::string& link) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kReplaced = " (deleted)";
  if (target.ends_with(kReplaced)) target.resize(target.size() - kReplaced.size());
  return target;
}

}  // namespace

bool runs_one_of(pid_t pid, std::span<const std::filesystem::path> executables) {
  const std::string theirs_link = "/proc/" + std::to_string(pid) + "/exe";
  struct stat theirs = {};
  if (::stat(theirs_link.c_str(), &theirs) != 0) return false;
  const std::string theirs_path = executable_path(theirs_link);
  for (const auto& executable : executables) {
    struct stat candidate = {};
    if (::stat(executable.c_str(), &candidate) == 0 && candidate.st_dev == theirs.st_dev &&
        candidate.st_ino == theirs.st_ino) {
      return true;
    }
    // An update may have put a new file in place of the one the other copy started from.
    if (!theirs_path.empty() && theirs_path == executable.lexically_normal()) return true;
  }
  return false;
}

}  // namespace zv::platform
