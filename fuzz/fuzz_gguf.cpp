// The GGUF header reader over arbitrary file contents: it reads a model's facts or refuses with one sentence; a
// refusal or a read architecture is valid UTF-8 (both reach JSON answers and the Live Log), and nothing the file
// claims makes it allocate or read past its bounds.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "gguf/gguf_introspect.hpp"
#include "util/utf8.hpp"

using zv::fuzz::require;

namespace {

// One in-memory file for the whole run, rewritten for each input and read through its /proc path, as the reader
// opens model files by path.
int memory_file() {
  static const int fd = ::memfd_create("fuzz-gguf", MFD_CLOEXEC);
  require(fd >= 0, "an in-memory file can be made");
  return fd;
}

void replace_contents(int fd, const std::uint8_t* data, std::size_t size) {
  require(::ftruncate(fd, 0) == 0, "the in-memory file can be emptied");
  std::size_t written = 0;
  while (written < size) {
    const auto n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
    require(n > 0, "the in-memory file can be written");
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memory_file();
  replace_contents(fd, data, size);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const auto info = zv::gguf::introspect_gguf(path);
  if (!info.ok()) {
    require(!info.error().empty(), "a refusal says why");
    require(zv::util::is_valid_utf8(info.error()), "a refusal is valid UTF-8", info.error());
    return 0;
  }
  require(info->file_size_bytes == size, "the reported file size is the file's size");
  require(zv::util::is_valid_utf8(info->architecture), "the architecture is valid UTF-8", info->architecture);
  return 0;
}
