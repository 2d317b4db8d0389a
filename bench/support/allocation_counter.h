// Counts the heap allocations of the threads that ask for it, for the
// benchmarks that check a real-time path allocates nothing.  Linked into a
// benchmark, it replaces malloc and its kin for the whole process (shared
// libraries included); under the sanitizers, which own malloc, it counts
// nothing.
#pragma once

// False when the counter is not in place (a sanitizer build).
bool AllocationsCountable();
// Starts or stops counting the calling thread's allocations.
void CountAllocations(bool on);
// Allocations counted so far, on every thread that counted.
long CountedAllocations();
