// The debugger output: a listener for tests and hosts, and an optional sink
// (standard error or a file) chosen by KESTRUNE_DEBUG_OUTPUT.
#include "kestrune_host.h"
#include "kplatform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

struct Listener {
    void (*fn)(const char*, void*);
    void* user;
};

std::atomic<Listener*> g_listener{nullptr};
// Calls into a listener in progress: a listener being replaced may still be
// running on another thread, and its owner may free `user` once replaced.
std::atomic<int> g_listener_calls{0};
std::mutex g_sink_mutex;
FILE* g_sink = nullptr;
bool g_sink_chosen = false;

FILE* Sink() {
    if (!g_sink_chosen) {
        g_sink_chosen = true;
        const char* where = std::getenv("KESTRUNE_DEBUG_OUTPUT");
        if (where && *where) g_sink = std::strcmp(where, "stderr") == 0 ? stderr : std::fopen(where, "ab");
    }
    return g_sink;
}

}  // namespace

extern "C" void kh_set_debug_listener(void (*fn)(const char* text, void* user), void* user) {
    // Records come from a fixed pool and are never freed, so a thread that
    // is logging while the listener changes still reads a valid record.
    static Listener pool[256];
    static std::atomic<unsigned> next_slot{0};
    Listener* next = nullptr;
    if (fn) {
        next = &pool[next_slot.fetch_add(1) % 256];
        next->fn = fn;
        next->user = user;
    }
    g_listener.store(next);
    // Return only when no thread is still inside the old listener, so that
    // the caller may destroy what it pointed to (calls are short).
    while (g_listener_calls.load() != 0) std::this_thread::yield();
}

extern "C" void WINAPI OutputDebugStringA(const char* text) {
    if (!text) return;
    g_listener_calls.fetch_add(1);
    if (Listener* l = g_listener.load()) l->fn(text, l->user);
    g_listener_calls.fetch_sub(1);
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    if (FILE* f = Sink()) {
        std::fputs(text, f);
        std::fflush(f);
    }
}
