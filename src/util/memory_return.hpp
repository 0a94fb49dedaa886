#pragma once
// Gives the allocator's free memory back to the system: after a large request body is done with, the resident
// size comes back near what it was instead of staying at the peak.

namespace zv::util {

// mimalloc's full collection when mimalloc is the process's allocator, then the calling thread gives its segments
// up so that the free pages in them are decommitted too (its next allocation starts a fresh heap); glibc's trim
// otherwise. Affects the calling thread's heap only, so it is run on each thread that served large bodies. For
// after large bodies, not for every request: the next allocations of the thread take fresh pages.
void return_free_memory();

}  // namespace zv::util
