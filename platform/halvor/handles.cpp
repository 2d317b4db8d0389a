// The core lock and the one handle table that every kind of object shares.
#include "core.h"

#include <atomic>
#include <condition_variable>

namespace halvor {
namespace {

// A recursive lock whose depth can be handed back and taken again, so that a
// thread can wait for another thread while it is inside a render.  It is
// handed over in the order it was asked for (a ticket each): a thread that
// takes it again and again, such as a worker reading frames in a loop, can
// never starve the mixing thread that waits for it.
// The holder takes it again, and gives back all but its last level, without
// g_mutex: only the holder changes g_depth while it is 1 or more, and only
// the holder ever writes its own id into g_owner, so no other thread's view
// of either changes.  The mixing thread, which holds the lock for a render,
// so never waits on g_mutex for the calls it makes inside the render.
std::mutex g_mutex;
std::condition_variable g_free;
std::atomic<std::thread::id> g_owner;
std::atomic<int> g_depth{0};
uint64_t g_next_ticket = 0;  // the ticket the next waiter draws
uint64_t g_serving = 0;      // the ticket whose holder may take the lock

constexpr DWORD kSlots = 65536;  // slot 0 is never used, so no handle is 0
struct Slot {
    Kind kind = Kind::None;
    uint16_t generation = 1;
    void* object = nullptr;
    DWORD next_free = 0;
};
Slot g_slots[kSlots];
DWORD g_free_head = 0, g_free_tail = 0;  // FIFO of released slots
DWORD g_unused = 1;                       // slots never handed out start here

bool HeldByMe() { return g_owner.load() == std::this_thread::get_id() && g_depth.load() > 0; }

}  // namespace

void Lock() {
    if (HeldByMe()) {
        ++g_depth;
        return;
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    auto me = std::this_thread::get_id();
    const uint64_t ticket = g_next_ticket++;
    g_free.wait(lock, [ticket] { return g_depth == 0 && g_serving == ticket; });
    g_owner = me;
    g_depth = 1;
}

// Called with g_mutex held when the lock becomes free: the next ticket's turn.
static void HandOver() {
    g_owner = std::thread::id();
    ++g_serving;
    g_free.notify_all();
}

void Unlock() {
    if (HeldByMe() && g_depth.load() > 1) {
        --g_depth;
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_depth > 0 && --g_depth == 0) HandOver();
}

int UnlockAll() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_depth == 0 || g_owner != std::this_thread::get_id()) return 0;
    int depth = g_depth;
    g_depth = 0;
    HandOver();
    return depth;
}

void Relock(int depth) {
    if (depth <= 0) return;
    Lock();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_depth += depth - 1;
}

bool LockedByMe() { return HeldByMe(); }

DWORD NewHandle(Kind kind, void* object) {
    Guard guard;
    DWORD index = 0;
    if (g_unused < kSlots) {
        index = g_unused++;
    } else if (g_free_head) {
        index = g_free_head;
        g_free_head = g_slots[index].next_free;
        if (!g_free_head) g_free_tail = 0;
    } else {
        return 0;
    }
    Slot& s = g_slots[index];
    s.kind = kind;
    s.object = object;
    s.next_free = 0;
    return (static_cast<DWORD>(s.generation) << 16) | index;
}

void* Lookup(DWORD handle, Kind kind) {
    DWORD index = handle & 0xFFFF;
    if (index == 0) return nullptr;
    Guard guard;
    const Slot& s = g_slots[index];
    if (s.kind != kind || s.generation != (handle >> 16)) return nullptr;
    return s.object;
}

void ReleaseHandle(DWORD handle) {
    DWORD index = handle & 0xFFFF;
    if (index == 0) return;
    Guard guard;
    Slot& s = g_slots[index];
    if (s.kind == Kind::None || s.generation != (handle >> 16)) return;
    s.kind = Kind::None;
    s.object = nullptr;
    s.generation = static_cast<uint16_t>(s.generation + 1);
    if (s.generation == 0) s.generation = 1;
    s.next_free = 0;
    if (g_free_tail) g_slots[g_free_tail].next_free = index;
    else g_free_head = index;
    g_free_tail = index;
}

}  // namespace halvor
