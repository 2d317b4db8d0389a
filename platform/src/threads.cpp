// Threads and counting semaphores behind opaque handles, with the wait and
// release calls of the system the engine was born on.
#include "kplatform.h"

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// A handle here is a pointer to a heap KernelObject whose kind tag decides which calls accept it.
// Threads and semaphores share one mutex and condition variable per object: ThreadMain and
// ReleaseSemaphore change state under that mutex and notify, and WaitForSingleObject sleeps until
// its predicate holds. CloseHandle ends the handle's use, but a running thread's object lives on
// until ThreadMain returns. The remaining functions stand apart from these objects and cover
// sleeping, clocks, directories, flushing to disk and one environment setting.
void KpSetLastError(DWORD code);

namespace {

enum class Kind : uint32_t { Thread = 0x54485244, Semaphore = 0x53454D41, Dead = 0 };

struct KernelObject {
    Kind kind;
    std::mutex mutex;
    std::condition_variable changed;
    // semaphore
    LONG count = 0;
    LONG maximum = 0;
    // thread
    pthread_t thread{};
    bool finished = false;
    // Written and read under the mutex together with finished, so exactly one side, CloseHandle or
    // ThreadMain, deletes the object.
    bool detached = false;  // handle closed while running: the thread frees the object
    LPTHREAD_START_ROUTINE fn = nullptr;
    void* param = nullptr;
};

void* ThreadMain(void* arg) {
    auto* o = static_cast<KernelObject*>(arg);
    o->fn(o->param);
    bool free_self;
    {
        std::lock_guard<std::mutex> lock(o->mutex);
        o->finished = true;
        free_self = o->detached;
        o->changed.notify_all();
    }
    // Must come after the guard's scope ends, since the mutex being unlocked is part of the
    // object.
    if (free_self) delete o;
    return nullptr;
}

KernelObject* AsObject(HANDLE h, Kind kind) {
    auto* o = static_cast<KernelObject*>(h);
    if (!o || o->kind != kind) return nullptr;
    return o;
}

template <class Pred>
bool WaitFor(std::unique_lock<std::mutex>& lock, KernelObject* o, DWORD timeout_ms, Pred pred) {
    // INFINITE needs its own branch, or it would be taken as a finite number of milliseconds. A
    // timeout of 0 tests the predicate and returns without a real wait.
    if (timeout_ms == INFINITE) {
        o->changed.wait(lock, pred);
        return true;
    }
    return o->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

}  // namespace

extern "C" DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(syscall(SYS_gettid)); }

extern "C" HANDLE WINAPI CreateThread(void*, size_t stack_size, LPTHREAD_START_ROUTINE fn, void* param, DWORD,
                                      DWORD* thread_id) {
    if (!fn) {
        KpSetLastError(EINVAL);
        return nullptr;
    }
    auto* o = new KernelObject;
    // Every field the thread reads is set before pthread_create, because ThreadMain may run before
    // that call returns.
    o->kind = Kind::Thread;
    o->fn = fn;
    o->param = param;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Zero keeps the system's default stack; small requests are raised, so 4096 becomes 65536.
    if (stack_size) pthread_attr_setstacksize(&attr, stack_size < 65536 ? 65536 : stack_size);
    int rc = pthread_create(&o->thread, &attr, ThreadMain, o);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        KpSetLastError(static_cast<DWORD>(rc));
        // No thread was started, so nothing else refers to the object.
        delete o;
        return nullptr;
    }
    if (thread_id) *thread_id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(o) & 0xFFFFFFFFu);
    return o;
}

extern "C" HANDLE WINAPI CreateSemaphoreA(void*, LONG initial, LONG maximum, const char*) {
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        KpSetLastError(EINVAL);
        return nullptr;
    }
    auto* o = new KernelObject;
    o->kind = Kind::Semaphore;
    o->count = initial;
    o->maximum = maximum;
    return o;
}

extern "C" BOOL WINAPI ReleaseSemaphore(HANDLE h, LONG count, LONG* previous) {
    KernelObject* o = AsObject(h, Kind::Semaphore);
    if (!o || count <= 0) {
        KpSetLastError(EINVAL);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(o->mutex);
    // Stored before the limit check, so the caller gets the current count even when the release is
    // refused.
    if (previous) *previous = o->count;
    // All or nothing: with count 3 and maximum 4, releasing 2 fails and count stays 3.
    if (o->count + count > o->maximum) {
        KpSetLastError(298);  // too many posts
        return FALSE;
    }
    o->count += count;
    // One release can add several counts, so all waiters wake and recheck; those that find count
    // at 0 go on waiting.
    o->changed.notify_all();
    return TRUE;
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD timeout_ms) {
    if (KernelObject* o = AsObject(h, Kind::Semaphore)) {
        std::unique_lock<std::mutex> lock(o->mutex);
        if (!WaitFor(lock, o, timeout_ms, [o] { return o->count > 0; })) return WAIT_TIMEOUT;
        // Still under the lock that saw count above 0, so two waiters can't take the same unit. A
        // thread wait consumes nothing, so it succeeds again once the thread has finished.
        --o->count;
        return WAIT_OBJECT_0;
    }
    if (KernelObject* o = AsObject(h, Kind::Thread)) {
        std::unique_lock<std::mutex> lock(o->mutex);
        if (!WaitFor(lock, o, timeout_ms, [o] { return o->finished; })) return WAIT_TIMEOUT;
        return WAIT_OBJECT_0;
    }
    KpSetLastError(EINVAL);
    return WAIT_FAILED;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE h) {
    if (KernelObject* o = AsObject(h, Kind::Semaphore)) {
        o->kind = Kind::Dead;
        delete o;
        return TRUE;
    }
    if (KernelObject* o = AsObject(h, Kind::Thread)) {
        // Closing a thread handle does not stop the thread; a finished thread
        // is joined here, a running one is detached and frees itself.
        bool finished;
        {
            std::lock_guard<std::mutex> lock(o->mutex);
            finished = o->finished;
            o->kind = Kind::Dead;
            if (!finished) {
                pthread_detach(o->thread);
                o->detached = true;
            }
        }
        if (finished) {
            // finished is set before ThreadMain has returned, so the join makes sure it no longer
            // touches the mutex when the object is deleted.
            pthread_join(o->thread, nullptr);
            delete o;
        }
        return TRUE;
    }
    KpSetLastError(EINVAL);
    return FALSE;
}

extern "C" void WINAPI Sleep(DWORD ms) {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into t, so the retry sleeps only the
    // remainder.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

extern "C" DWORD WINAPI GetTickCount(void) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The cast keeps the low 32 bits, so the value wraps to 0 after about 49.7 days.
    return static_cast<DWORD>(t.tv_sec * 1000ull + static_cast<uint64_t>(t.tv_nsec) / 1000000ull);
}

extern "C" int _mkdir(const char* path) { return mkdir(path, 0777); }

// Returns 0 for a directory and -1 otherwise, so the result can't be used as a plain truth value.
extern "C" int kp_directory_exists(const char* path) {
    struct stat st;
    return (path && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

namespace {

int SyncOpened(const char* path, int flags) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    // Keeps fsync's errno, which close could overwrite.
    int saved = errno;
    close(fd);
    errno = saved;
    return rc == 0 ? 0 : -1;
}

}  // namespace

extern "C" int kp_sync_file(const char* path) { return SyncOpened(path, O_RDONLY); }

extern "C" int kp_sync_parent_directory(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    std::string dir(path);
    size_t slash = dir.find_last_of('/');
    // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    return SyncOpened(dir.c_str(), O_RDONLY | O_DIRECTORY);
}

extern "C" int kp_localtime(int64_t seconds, struct tm* out) {
    time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, out) ? 0 : -1;
}

extern "C" int kp_render_jobs(void) {
    const char* v = std::getenv("KESTRUNE_RENDER_JOBS");
    if (!v || !*v) return 1;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // Trailing text or a number outside 1 to 8 falls back to 1, so "4x" and "9" both give 1.
    return (*end == '\0' && n >= 1 && n <= 8) ? int(n) : 1;
}
