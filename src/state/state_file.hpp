#pragma once
// The state file on disk. A save replaces the whole file atomically (temporary file, flush to stable storage,
// rename, flush of the directory), so a crash leaves either the old or the new document, never a mix. A save
// that fails three times leaves a marker beside the file that the next start reports; a file that exists but
// cannot be read is set aside under a new name instead of being overwritten.
//
// Every function here blocks on the disk: none of them may run on the gateway's I/O threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zv::state {

// Replaces the file at `path` with exactly `bytes`.
class DiskWriter {
 public:
  virtual ~DiskWriter() = default;
  virtual Status write(const std::filesystem::path& path, std::string_view bytes) = 0;
};

// Temporary file ".{name}.tmp-{pid}" created 0600, written, flushed to stable storage, renamed over `path`,
// then the directory is flushed so the rename itself survives a power loss. Missing directories are created
// 0700.
class RealDiskWriter final : public DiskWriter {
 public:
  Status write(const std::filesystem::path& path, std::string_view bytes) override;
};

// A whole file's bytes, or the errno that kept them from being read.
struct FileRead {
  std::optional<std::string> text;
  int error = 0;

  // Nothing there to read: starting fresh is right.
  bool missing() const;
  // The operating system's description of `error`.
  std::string error_text() const;
};
FileRead read_whole_file(const std::filesystem::path& path);

// Writes `bytes` with up to three attempts (waits of 20 ms and 80 ms between them). When all three fail, the
// failed-save marker is left beside the file with the last error; a save that lands removes it.
Status save_state_file(DiskWriter& writer, const std::filesystem::path& path, std::string_view bytes);

// The text of the marker a failed save of an earlier run left beside `path`; the marker is removed once read.
// A marker that is not UTF-8 text is neither reported nor removed.
std::optional<std::string> take_failed_save_marker(const std::filesystem::path& path);

// Removes the temporary files of saves that a process killed mid-save left beside `path` (".{name}.tmp-{pid}"
// whose process no longer exists); a running process's file is left alone. The number removed.
std::size_t remove_abandoned_temp_files(const std::filesystem::path& path);

// Renames an unreadable state file to "{name}.corrupt-{now_ms}" in its directory: the new path, or none when
// the rename failed.
std::optional<std::filesystem::path> set_aside_unreadable_file(const std::filesystem::path& path, std::uint64_t now_ms);

}  // namespace zv::state
