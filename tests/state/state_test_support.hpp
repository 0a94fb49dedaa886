#pragma once
// Small helpers shared by the state tests: whole-file reads and writes, AppState options that capture
// standard-error lines and count saves, and a disk writer that holds saves until the test lets them go.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace zv::state_test {

using testing::TempDir;

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Fails the first `failures` writes with "disk refused write N", then writes for real.
class FlakyWriter final : public state::DiskWriter {
 public:
  explicit FlakyWriter(std::shared_ptr<std::atomic<int>> failures, std::shared_ptr<std::atomic<int>> calls)
      : failures_(std::move(failures)), calls_(std::move(calls)) {}
  Status write(const std::filesystem::path& path, std::string_view bytes) override {
    const int call = ++*calls_;
    if (failures_->load() > 0) {
      --*failures_;
      return fail("disk refused write " + std::to_string(call));
    }
    return real_.write(path, bytes);
  }

 private:
  std::shared_ptr<std::atomic<int>> failures_;
  std::shared_ptr<std::atomic<int>> calls_;
  state::RealDiskWriter real_;
};

// Holds every write until release(), then writes for real: a test can look at what else runs while a save
// waits for the disk.
class HeldWriter final : public state::DiskWriter {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int writing = 0;  // writes that have started
    int written = 0;  // writes that have finished
    bool released = false;

    // Whether a write has started (finished); the bound only keeps a broken build from hanging the test run.
    bool wait_until_writing() {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(30), [this] { return writing > 0; });
    }
    bool wait_until_written() {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(30), [this] { return written > 0; });
    }
    void release() {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
  };

  explicit HeldWriter(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  Status write(const std::filesystem::path& path, std::string_view bytes) override {
    {
      std::unique_lock lock(gate_->mutex);
      ++gate_->writing;
      gate_->changed.notify_all();
      gate_->changed.wait(lock, [this] { return gate_->released; });
    }
    Status result = real_.write(path, bytes);
    std::lock_guard lock(gate_->mutex);
    ++gate_->written;
    gate_->changed.notify_all();
    return result;
  }

 private:
  std::shared_ptr<Gate> gate_;
  state::RealDiskWriter real_;
};

// Options whose printed lines, write attempts and injected failures a test can see and steer.
struct Harness {
  static constexpr std::int64_t NOW_MS = 1'700'000'000'000;

  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::atomic<int>> failures = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ManualClock> clock = [] {
    auto c = std::make_shared<ManualClock>();
    c->set_unix_ms(NOW_MS);
    return c;
  }();

  state::AppStateOptions options() const {
    state::AppStateOptions o;
    o.writer = std::make_unique<FlakyWriter>(failures, writes);
    o.clock = clock;
    auto sink = lines;
    auto mutex = std::make_shared<std::mutex>();
    o.print_error = [sink, mutex](const std::string& line) {
      std::lock_guard guard(*mutex);
      sink->push_back(line);
    };
    return o;
  }
};

}  // namespace zv::state_test
