#include "util/memory_return.hpp"

#include <malloc.h>

// Defined only when the program links mimalloc (the shipped program and the benchmarks do; the tests and the
// sanitizer builds do not).
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace zv::util {

void return_free_memory() {
  if (mi_collect != nullptr) {
    mi_collect(true);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace zv::util
