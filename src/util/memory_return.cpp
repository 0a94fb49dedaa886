#include "util/memory_return.hpp"

#include <malloc.h>

// Defined only when the program links mimalloc (the shipped program and the benchmarks do; the tests and the
// sanitizer builds do not).
extern "C" void mi_collect(bool force) __attribute__((weak));
extern "C" void mi_option_set(int option, long value) __attribute__((weak));
extern "C" void mi_thread_done() __attribute__((weak));
extern "C" void mi_thread_init() __attribute__((weak));

namespace zv::util {

namespace {

// mimalloc's `mi_option_abandoned_page_decommit`: the free parts of a thread's segments are decommitted when the
// thread gives its segments up.
constexpr int kMiOptionAbandonedPageDecommit = 12;

}  // namespace

void return_free_memory() {
  if (mi_collect != nullptr) {
    // The collection gives back the segments left wholly free. A segment that still holds a live block keeps the
    // pages freed around it until this thread next takes a page from it, which an idle thread never does; giving
    // the thread's segments up decommits those pages at once. The thread then starts a fresh heap (taking the
    // given-up segments back as it needs them), whose collection gives back the segments the giving up left free.
    mi_collect(true);
    if (mi_option_set != nullptr && mi_thread_done != nullptr && mi_thread_init != nullptr) {
      mi_option_set(kMiOptionAbandonedPageDecommit, 1);
      mi_thread_done();
      mi_thread_init();
      mi_collect(true);
    }
    return;
  }
  ::malloc_trim(0);
}

}  // namespace zv::util
