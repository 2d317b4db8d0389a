// The platform layer: message windows, semaphores, threads, library loading
// and the debug output sink.
#include "kestrune_host.h"
#include "kplatform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

TEST(MessageWindow, PostedMessagesArriveInOrderWithTheirValues) {
    void* w = kh_window_create();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(PostMessageA(w, 0x506, 42, -7));
    EXPECT_TRUE(PostMessageA(w, 0x507, 0, 0));
    uint32_t msg;
    uintptr_t wp;
    intptr_t lp;
    ASSERT_EQ(kh_window_wait(w, 100, &msg, &wp, &lp), 1);
    EXPECT_EQ(msg, 0x506u);
    EXPECT_EQ(wp, 42u);
    EXPECT_EQ(lp, -7);
    ASSERT_EQ(kh_window_wait(w, 100, &msg, &wp, &lp), 1);
    EXPECT_EQ(msg, 0x507u);
    EXPECT_EQ(kh_window_wait(w, 10, &msg, &wp, &lp), 0) << "empty queue times out";
    kh_window_destroy(w);
}

TEST(MessageWindow, FullQueueDropsAndCounts) {
    void* w = kh_window_create();
    for (int i = 0; i < KH_WINDOW_QUEUE_CAPACITY; ++i) ASSERT_TRUE(PostMessageA(w, 0x506, i, 0));
    EXPECT_FALSE(PostMessageA(w, 0x506, 0, 0));
    EXPECT_FALSE(PostMessageA(w, 0x506, 0, 0));
    EXPECT_EQ(kh_window_dropped(w), 2u);
    uintptr_t wp = 99;
    ASSERT_EQ(kh_window_wait(w, 0, nullptr, &wp, nullptr), 1);
    EXPECT_EQ(wp, 0u);
    EXPECT_TRUE(PostMessageA(w, 0x506, 1, 0)) << "room again after one was taken";
    kh_window_destroy(w);
}

TEST(MessageWindow, UnknownAndDestroyedWindowsRefusePosts) {
    EXPECT_FALSE(PostMessageA(nullptr, 0x505, 0, 0));
    EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0x12345678), 0x505, 0, 0));
    void* w = kh_window_create();
    kh_window_destroy(w);
    EXPECT_FALSE(PostMessageA(w, 0x505, 0, 0));
    void* again = kh_window_create();  // may reuse the slot, with a new generation
    EXPECT_FALSE(PostMessageA(w, 0x505, 0, 0));
    EXPECT_TRUE(PostMessageA(again, 0x505, 0, 0));
    EXPECT_EQ(kh_window_wait(w, 0, nullptr, nullptr, nullptr), 0);
    kh_window_destroy(again);
}

TEST(MessageWindow, ManyPostersLoseNothingBelowCapacity) {
    void* w = kh_window_create();
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([w, t] {
            for (int i = 0; i < kEach; ++i) PostMessageA(w, 0x506, t * 1000 + i, 0);
        });
    int received = 0;
    std::vector<int> last(kThreads, -1);
    bool ordered = true;
    while (received < kThreads * kEach) {
        uintptr_t wp;
        if (!kh_window_wait(w, 2000, nullptr, &wp, nullptr)) break;
        int t = static_cast<int>(wp / 1000), i = static_cast<int>(wp % 1000);
        if (i <= last[t]) ordered = false;
        last[t] = i;
        ++received;
    }
    for (auto& p : posters) p.join();
    EXPECT_EQ(received, kThreads * kEach);
    EXPECT_TRUE(ordered) << "each poster's messages keep their order";
    EXPECT_EQ(kh_window_dropped(w), 0u);
    kh_window_destroy(w);
}

TEST(Semaphore, BinarySemaphoreCountsAndTimesOut) {
    HANDLE s = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr)) << "count may not pass the maximum";
    EXPECT_EQ(WaitForSingleObject(s, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(s));
    EXPECT_EQ(CreateSemaphoreA(nullptr, 2, 1, nullptr), nullptr);
}

TEST(Thread, RunsAndCanBeWaitedFor) {
    static std::atomic<int> ran{0};
    HANDLE s = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
            ran = 1;
            return 0;
        },
        s, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
    ReleaseSemaphore(s, 1, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(ran.load(), 1);
    CloseHandle(t);
    CloseHandle(s);
}

TEST(Libraries, BareNamesResolveAndFailuresAreNumbered) {
    HMODULE m = LoadLibraryA((BuildLibDir() + "/halvor.bin").c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_NE(GetProcAddress(m, "BASS_GetVersion"), nullptr);
    EXPECT_EQ(GetProcAddress(m, "BASS_NoSuchCall"), nullptr);
    EXPECT_NE(GetLastError(), 0u);
    char path[512];
    EXPECT_GT(GetModuleFileNameA(m, path, sizeof path), 0u);
    EXPECT_NE(std::string(path).find("halvor.bin"), std::string::npos);
    FreeLibrary(m);
    EXPECT_EQ(LoadLibraryA("no-such-library.bin"), nullptr);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_GT(GetModuleFileNameA(nullptr, path, sizeof path), 0u);
    EXPECT_NE(std::string(path).find("platform_test"), std::string::npos);
}

TEST(DebugOutput, ListenerAndFileSink) {
    LogCapture log;
    OutputDebugStringA("hello\n");
    EXPECT_TRUE(log.HasLine("hello\n"));
    // The sink is chosen once per process: check it in a child host.
    TempDir dir;
    std::string sink = dir.path + "debug.txt";
    std::string out;
    RunCommand("KESTRUNE_DEBUG_OUTPUT=" + sink + " " + BuildTestDir() + "/engine_probe " + BuildLibDir() + " " +
                   dir.path,
               &out);
    std::ifstream f(sink);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("BM version: 0x"), std::string::npos) << out;
}
