// Crash-consistency soak of the state file: a child process saves the state document over and over through the
// store, and is killed with SIGKILL at a random point in the middle of its saves, again and again. After every
// kill the file must parse and hold exactly the document of the last save the child reported as landed (the old
// document) or of the save after it (the new one, landed but not yet reported).
//
//   bench_state_crash_soak [ROUNDS] [DIRECTORY]     (default 1000 rounds in a fresh temporary directory)
//
// Prints the number of kills, corrupt files and lost saves, and the temporary files the kills left behind; exits
// non-zero when any file was corrupt or a landed save was lost.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "state/app_state.hpp"
#include "state/state_crash_payload.hpp"
#include "state/state_document.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace zv;

namespace {

// The child: loads the store, then saves an increasing counter until it is killed, writing each counter to
// standard output once its save has landed.
int run_saver(const char* path) {
  auto app = state::AppState::load(path);
  if (!app->get_llama_calibration("big")) {
    if (!app->set_llama_calibration("big", state_test::crash_payload()).ok()) return 1;
  }
  std::uint64_t counter = app->get_last_update_check_at_ms().value_or(0);
  for (;;) {
    if (!app->set_last_update_check_at_ms(++counter).ok()) return 1;
    const std::string line = std::to_string(counter) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
};

Child start_saver(const char* self, const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char* args[] = {const_cast<char*>(self), const_cast<char*>("--save"), const_cast<char*>(path.c_str()), nullptr};
  Child child;
  if (::posix_spawn(&child.pid, self, &actions, nullptr, args, environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  child.out = fds[0];
  return child;
}

// Reads the child's reports up to the first line (its first landed save) when `first_only`, else to the end.
// Returns the last counter reported, if any.
std::optional<std::uint64_t> read_reports(int fd, std::string& pending, bool first_only) {
  std::optional<std::uint64_t> last;
  char buffer[4096];
  for (;;) {
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      last = std::stoull(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      if (first_only) return last;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return last;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--save") return run_saver(argv[2]);

  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  const bool own_dir = argc <= 2;
  const fs::path dir =
      own_dir ? fs::temp_directory_path() / ("zv-state-soak-" + std::to_string(::getpid())) : fs::path(argv[2]);
  fs::create_directories(dir);
  const std::string path = (dir / "zorvane-state.json").string();
  const char* self = "/proc/self/exe";
  const std::string self_path = fs::read_symlink(self).string();

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  // Each save of the large record takes a few milliseconds; waits across several saves put the kill anywhere in
  // a save: while the temporary file is written, flushed, renamed, or the directory flushed.
  std::uniform_int_distribution<int> pause_us(0, 15'000);

  int corrupt = 0;
  int lost = 0;
  std::uint64_t landed = 0;  // the last counter a child reported as landed
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    Child child = start_saver(self_path.c_str(), path);
    if (child.pid <= 0) {
      std::fprintf(stderr, "round %d: could not start the saver\n", round);
      return 2;
    }
    std::string pending;
    const auto first = read_reports(child.out, pending, true);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    const auto last = read_reports(child.out, pending, false);
    ::close(child.out);
    if (!first || !WIFSIGNALED(status)) {
      std::fprintf(stderr, "round %d: the saver stopped on its own (status %d)\n", round, status);
      return 2;
    }
    landed = last.value_or(*first);

    const auto text = read_file(path);
    auto doc = text ? state::read_state_document(*text, 0) : Result<state::PersistedState>(fail("missing"));
    if (!doc.ok()) {
      ++corrupt;
      std::fprintf(stderr, "round %d: corrupt state file: %s\n", round, doc.error().c_str());
      continue;
    }
    const std::uint64_t counter = doc->last_update_check_at_ms.value_or(0);
    const bool old_or_new = counter == landed || counter == landed + 1;
    const bool whole = *text == state::write_state_document(state_test::crash_document(counter)).value();
    if (!whole) {
      ++corrupt;
      std::fprintf(stderr, "round %d: the file is not the document of save %llu\n", round,
                   static_cast<unsigned long long>(counter));
    } else if (!old_or_new) {
      ++lost;
      std::fprintf(stderr, "round %d: the file holds save %llu, the last landed save was %llu\n", round,
                   static_cast<unsigned long long>(counter), static_cast<unsigned long long>(landed));
    }
    landed = counter;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::duration<double>>(std::chrono::steady_clock::now() - started).count();

  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".zorvane-state.json.tmp-")) ++leftovers;
  }
  std::printf(
      "state crash soak: %d kills, %d corrupt files, %d lost saves, %d temporary files left by the kills, "
      "last save %llu, %.1f s, seed %u\n",
      rounds, corrupt, lost, leftovers, static_cast<unsigned long long>(landed), seconds, seed);
  if (own_dir) fs::remove_all(dir);
  return corrupt == 0 && lost == 0 ? 0 : 1;
}
