#pragma once
// Gives the allocator's free memory back to the system: after a large request body is done with, the resident
// size comes back near what it was instead of staying at the peak.

namespace zv::util {

// mimalloc's full collection when mimalloc is the process's allocator, glibc's trim otherwise. Costs a few
// milliseconds on a large heap: for after large bodies, not for every request.
void return_free_memory();

}  // namespace zv::util
