// Giving free memory back from a thread that goes on allocating. This program links the shipped program's allocator
// (mimalloc), as the program and the benchmarks do and the other tests do not.
#include "util/memory_return.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zv {
namespace {

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::string text(std::size_t i) { return std::string(40, static_cast<char>('a' + i % 26)); }

// A thread keeps a few blocks of a million it allocated, as a server thread keeps a few long-lived values among a
// large request's: what it freed around them goes back to the system, and the thread goes on allocating and freeing,
// the blocks from before included, also from another thread.
TEST(MemoryReturn, AThreadGivesItsFreeMemoryBackAndGoesOn) {
  std::thread worker([] {
    std::vector<std::unique_ptr<std::string>> kept;
    {
      std::vector<std::unique_ptr<std::string>> blocks;
      for (std::size_t i = 0; i < 1'000'000; ++i) blocks.push_back(std::make_unique<std::string>(text(i)));
      for (std::size_t i = 0; i < blocks.size(); i += 50'000) kept.push_back(std::move(blocks[i]));
    }
    const double before = resident_mib();
    util::return_free_memory();
    EXPECT_LT(resident_mib(), before - 40) << "before: " << before << " MiB";

    for (std::size_t i = 0; i < 100'000; ++i) kept.push_back(std::make_unique<std::string>(text(i)));
    kept.erase(kept.begin(), kept.begin() + 10);
    std::thread([&kept] { kept.resize(kept.size() / 2); }).join();
    util::return_free_memory();
    util::return_free_memory();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(kept[i]->size(), 40u);
      ASSERT_EQ((*kept[i])[0], (*kept[i])[39]);
    }
    kept.clear();
  });
  worker.join();
}

}  // namespace
}  // namespace zv
