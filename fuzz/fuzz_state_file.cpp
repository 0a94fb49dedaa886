// The state-file loader on a real file: a file either loads, or is refused with a reported sentence and set aside
// byte for byte under its ".corrupt-" name. Loading never writes the file; a loaded document writes back to
// text that reads again and writes to the same bytes.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_check.hpp"
#include "state/state_document.hpp"
#include "state/state_file.hpp"
#include "state/state_load.hpp"
#include "util/clock.hpp"

using zv::fuzz::require;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNowMs = 1'765'000'000'000;

// One directory per fuzzing process, in memory when the machine has a memory file system, removed at exit. The
// path is never destroyed, so the exit handler can still read it after static destructors have run.
const fs::path& work_dir() {
  static const fs::path* dir = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto* d = new fs::path(base / ("zv-fuzz-state-" + std::to_string(::getpid())));
    fs::create_directories(*d);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(work_dir(), ignored);
    });
    return d;
  }();
  return *dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void check_write_back(const zv::state::PersistedState& document) {
  auto written = zv::state::write_state_document(document);
  require(written.ok(), "a loaded document can be written");
  auto again = zv::state::read_state_document(*written, kNowMs);
  require(again.ok(), "a written document reads again", *written + "\n" + (again.ok() ? "" : again.error()));
  auto rewritten = zv::state::write_state_document(*again);
  require(rewritten.ok() && *rewritten == *written, "writing a read document gives the same bytes", *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const fs::path path = work_dir() / "zorvane-state.json";
  const fs::path aside = work_dir() / ("zorvane-state.json.corrupt-" + std::to_string(kNowMs));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }

  zv::ManualClock clock;
  clock.set_unix_ms(kNowMs);
  const auto direct = zv::state::read_state_document(input, kNowMs);
  auto loaded = zv::state::load_state_file(path, clock, [](const std::string&) {});

  if (direct.ok()) {
    require(fs::exists(path) && !fs::exists(aside), "a readable file stays where it is");
    require(read_file(path) == input, "loading never changes the file");
    require(!loaded.refuse_saves_reason, "a readable file does not refuse saves");
    check_write_back(loaded.document);
  } else {
    require(!direct.error().empty(), "a refusal says why");
    require(!fs::exists(path), "an unreadable file is moved away");
    require(fs::exists(aside) && read_file(aside) == input, "an unreadable file is kept byte for byte", input);
    require(loaded.startup_warning && loaded.startup_warning->find(aside.string()) != std::string::npos,
            "the start-up warning names where the file was kept");
    // What replaces it is the fresh document, which writes and reads back as well.
    check_write_back(loaded.document);
    fs::remove(aside);
  }
  fs::remove(path);
  return 0;
}
