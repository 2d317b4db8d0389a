/*
 * Takes over the C library's allocation calls, adds one to a process-wide total when the calling
 * thread has counting switched on, and forwards each request to glibc's own __libc_ functions. The
 * switch is per thread, while the total is shared and never reset, so a measurement is the
 * difference between two readings.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstddef>

namespace {
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
}  // namespace

void CountAllocations(bool on) { t_counting = on; }
long CountedAllocations() { return g_allocations.load(); }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
bool AllocationsCountable() { return false; }
#else
bool AllocationsCountable() { return true; }

namespace {
void Count() {
    if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// free needs no counterpart here, because the blocks still come from glibc's heap.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

// Exported from the executable (see the CMake target), so that the shared
// libraries' and the C++ run-time's allocations come here too.
extern "C" void* malloc(size_t n) {
    Count();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    Count();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    Count();
    return __libc_realloc(p, n);
}
extern "C" void* aligned_alloc(size_t alignment, size_t n) {
    Count();
    return __libc_memalign(alignment, n);
}
extern "C" int posix_memalign(void** out, size_t alignment, size_t n) {
    Count();
    *out = __libc_memalign(alignment, n);
    return *out ? 0 : 12;
}
#endif
