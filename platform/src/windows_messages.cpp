// Message windows: a fixed table of slots, each with a bounded lock-free queue,
// so that audio threads can post without allocating or blocking.  A window
// handle encodes its slot and a generation count; a stale handle simply fails
// to match and touches nothing.
#include "kestrune_host.h"
#include "kplatform.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <semaphore.h>

namespace {

struct Message {
    std::atomic<uint32_t> sequence{0};
    uint32_t msg = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
};

struct WindowSlot {
    std::atomic<uint32_t> generation{0};  // odd = alive
    std::atomic<uint32_t> posters{0};     // posts in flight, so destroy can wait for them
    std::atomic<uint32_t> dropped{0};
    std::atomic<uint32_t> head{0};        // next sequence to write
    std::atomic<uint32_t> tail{0};        // next sequence to read
    DWORD thread_id = 0;
    sem_t available{};  // sem_init'ed before first use (EnsureSlotsReady)
    Message ring[KH_WINDOW_QUEUE_CAPACITY];
};

// Zero-filled at load, not by a constructor: a window's 24 KB ring is only
// touched once it is made (ResetRing), so the 3 MB table costs a process
// nothing but the few windows it uses.
constinit WindowSlot g_slots[KH_MAX_WINDOWS];
std::atomic<bool> g_slots_ready{false};

void EnsureSlotsReady() {
    static std::atomic<int> state{0};  // 0 new, 1 initialising, 2 ready
    int expected = 0;
    if (state.compare_exchange_strong(expected, 1)) {
        for (auto& s : g_slots) sem_init(&s.available, 0, 0);
        state.store(2);
        g_slots_ready.store(true);
    }
    while (state.load() != 2) {
    }
}

uintptr_t EncodeHandle(uint32_t slot, uint32_t generation) {
    return (static_cast<uintptr_t>(generation) << 8) | (slot + 1);
}

// Returns the slot of a live window, or nullptr.
WindowSlot* FindSlot(void* window, uint32_t* generation_out) {
    auto value = reinterpret_cast<uintptr_t>(window);
    uint32_t slot = static_cast<uint32_t>(value & 0xFF);
    if (slot == 0 || slot > KH_MAX_WINDOWS || !g_slots_ready.load(std::memory_order_acquire)) return nullptr;
    uint32_t generation = static_cast<uint32_t>(value >> 8);
    WindowSlot& s = g_slots[slot - 1];
    if ((generation & 1u) == 0 || s.generation.load(std::memory_order_acquire) != generation) return nullptr;
    if (generation_out) *generation_out = generation;
    return &s;
}

void ResetRing(WindowSlot& s) {
    for (uint32_t i = 0; i < KH_WINDOW_QUEUE_CAPACITY; ++i) s.ring[i].sequence.store(i, std::memory_order_relaxed);
    s.head.store(0);
    s.tail.store(0);
    s.dropped.store(0);
    while (sem_trywait(&s.available) == 0) {
    }
}

}  // namespace

extern "C" void* kh_window_create(void) {
    EnsureSlotsReady();
    for (uint32_t i = 0; i < KH_MAX_WINDOWS; ++i) {
        WindowSlot& s = g_slots[i];
        uint32_t g = s.generation.load();
        if (g & 1u) continue;
        ResetRing(s);
        s.thread_id = GetCurrentThreadId();
        if (!s.generation.compare_exchange_strong(g, g + 1)) continue;
        return reinterpret_cast<void*>(EncodeHandle(i, g + 1));
    }
    return nullptr;
}

extern "C" void kh_window_destroy(void* window) {
    uint32_t generation = 0;
    WindowSlot* s = FindSlot(window, &generation);
    if (!s) return;
    if (!s->generation.compare_exchange_strong(generation, generation + 1)) return;
    while (s->posters.load() != 0) {
    }
}

extern "C" uint32_t kh_window_dropped(void* window) {
    WindowSlot* s = FindSlot(window, nullptr);
    return s ? s->dropped.load() : 0;
}

extern "C" BOOL WINAPI PostMessageA(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
    uint32_t generation = 0;
    WindowSlot* s = FindSlot(window, &generation);
    if (!s) return FALSE;
    s->posters.fetch_add(1);
    BOOL result = FALSE;
    if (s->generation.load() == generation) {
        // Bounded multi-producer queue: claim a cell whose sequence equals the
        // position, fill it, then publish by advancing the sequence.
        uint32_t pos = s->head.load(std::memory_order_relaxed);
        for (;;) {
            Message& cell = s->ring[pos % KH_WINDOW_QUEUE_CAPACITY];
            uint32_t seq = cell.sequence.load(std::memory_order_acquire);
            int32_t diff = static_cast<int32_t>(seq - pos);
            if (diff == 0) {
                if (s->head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    cell.msg = msg;
                    cell.wparam = wparam;
                    cell.lparam = lparam;
                    cell.sequence.store(pos + 1, std::memory_order_release);
                    sem_post(&s->available);
                    result = TRUE;
                    break;
                }
            } else if (diff < 0) {
                s->dropped.fetch_add(1);
                break;
            } else {
                pos = s->head.load(std::memory_order_relaxed);
            }
        }
    }
    s->posters.fetch_sub(1);
    return result;
}

extern "C" int kh_window_wait(void* window, int timeout_ms, uint32_t* msg, uintptr_t* wparam, intptr_t* lparam) {
    WindowSlot* s = FindSlot(window, nullptr);
    if (!s) return 0;
    int rc;
    if (timeout_ms < 0) {
        while ((rc = sem_wait(&s->available)) != 0 && errno == EINTR) {
        }
    } else {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        while ((rc = sem_timedwait(&s->available, &deadline)) != 0 && errno == EINTR) {
        }
    }
    if (rc != 0) return 0;
    // Single consumer per window: the host's thread that waits.
    uint32_t pos = s->tail.load(std::memory_order_relaxed);
    Message& cell = s->ring[pos % KH_WINDOW_QUEUE_CAPACITY];
    while (cell.sequence.load(std::memory_order_acquire) != pos + 1) {
    }
    if (msg) *msg = cell.msg;
    if (wparam) *wparam = cell.wparam;
    if (lparam) *lparam = cell.lparam;
    cell.sequence.store(pos + KH_WINDOW_QUEUE_CAPACITY, std::memory_order_release);
    s->tail.store(pos + 1, std::memory_order_relaxed);
    return 1;
}

extern "C" BOOL WINAPI EnumThreadWindows(DWORD thread_id, WNDENUMPROC fn, LPARAM lparam) {
    if (!fn || !g_slots_ready.load()) return FALSE;
    BOOL any = FALSE;
    for (uint32_t i = 0; i < KH_MAX_WINDOWS; ++i) {
        uint32_t g = g_slots[i].generation.load();
        if (!(g & 1u) || g_slots[i].thread_id != thread_id) continue;
        any = TRUE;
        if (!fn(reinterpret_cast<HWND>(EncodeHandle(i, g)), lparam)) break;
    }
    return any;
}
