// The platform layer: message windows, semaphores, threads, library loading
// and the debug output sink.
#include "kestrune_host.h"
#include "kplatform.h"
#include "test_support.h"
#include "../tessil/smf_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// Drives the platform calls as a host would and checks their results, refusals and limits. The
// window tests post to a handle and take messages back with a timed wait, so a missing message
// gives 0 instead of a hang. The thread test uses a semaphore as a gate, and the sink test runs a
// child process and reads the file it leaves. The MIDI table feeds the same bytes to the
// path-based and the memory-based reader and expects one answer from both.
TEST(MessageWindow, PostedMessagesArriveInOrderWithTheirValues) {
    void* w = kh_window_create();
    ASSERT_NE(w, nullptr);
    // The negative value shows that the last argument keeps its sign on the way through the queue.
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
    // Numbering the posts from 0 lets the wait below show that the oldest message comes out first.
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
    // The message just posted to the new window is still queued, so a 1 here would mean the old
    // handle had reached it.
    EXPECT_EQ(kh_window_wait(w, 0, nullptr, nullptr, nullptr), 0);
    kh_window_destroy(again);
}

TEST(MessageWindow, ManyPostersLoseNothingBelowCapacity) {
    void* w = kh_window_create();
    // The total, 4 * 200 = 800, has to fit in the queue even if the reader runs last; otherwise
    // the zero dropped count would depend on timing.
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([w, t] {
            // Packs poster and sequence number into one value: poster 2, message 37 gives 2037,
            // which the reader splits into 2 and 37. This stays unambiguous while kEach is at most
            // 1000.
            for (int i = 0; i < kEach; ++i) PostMessageA(w, 0x506, t * 1000 + i, 0);
        });
    int received = 0;
    std::vector<int> last(kThreads, -1);
    bool ordered = true;
    while (received < kThreads * kEach) {
        uintptr_t wp;
        // A lost message ends the loop after two seconds, and the count check below then fails.
        if (!kh_window_wait(w, 2000, nullptr, &wp, nullptr)) break;
        int t = static_cast<int>(wp / 1000), i = static_cast<int>(wp % 1000);
        // Catches a repeated or reordered number; a gap passes here and shows up only in the
        // received count.
        if (i <= last[t]) ordered = false;
        last[t] = i;
        ++received;
    }
    // Destroying a joinable std::thread ends the program, so the posters are joined before the
    // vector goes away.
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
    // The one successful release left the count at 1, so the endless wait returns at once.
    EXPECT_EQ(WaitForSingleObject(s, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(s));
    EXPECT_EQ(CreateSemaphoreA(nullptr, 2, 1, nullptr), nullptr);
}

TEST(Thread, RunsAndCanBeWaitedFor) {
    static std::atomic<int> ran{0};
    // With a count of 0 the thread blocks on its first wait, so the 20 ms wait on the thread has
    // to time out.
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
    // Once this wait succeeds the thread has finished, so ran is settled and the semaphore it used
    // can be closed.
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
    // A null module asks for the path of the running executable, here the test program itself.
    EXPECT_GT(GetModuleFileNameA(nullptr, path, sizeof path), 0u);
    EXPECT_NE(std::string(path).find("platform_test"), std::string::npos);
}

TEST(DebugOutput, ListenerAndFileSink) {
    LogCapture log;
    OutputDebugStringA("hello\n");
    EXPECT_TRUE(log.HasLine("hello\n"));
    // The sink is chosen once per process: check it in a child host.
    TempDir dir;
    // The name is appended without a separator, so dir.path has to end in one.
    std::string sink = dir.path + "debug.txt";
    std::string out;
    // The assignment in front of the program sets the variable for the child alone.
    RunCommand("KESTRUNE_DEBUG_OUTPUT=" + sink + " " + BuildTestDir() + "/engine_probe " + BuildLibDir() + " " +
                   dir.path,
               &out);
    std::ifstream f(sink);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("BM version: 0x"), std::string::npos) << out;
}

// A host reads a song's own tempo and meter before it sets the engine's.
TEST(MidiFileTempo, FirstTempoAndMeterOfAFileAndWhyAFileIsRefused) {
    using namespace fixture;
    // The denominator is stored as a power of two: 3 and 2 mean 3/4, 6 and 3 mean 6/8.
    auto meter = [](Track& t, uint32_t delta, uint8_t num, uint8_t power) {
        Ev(t, delta, {0xFF, 0x58, 0x04, num, power, 24, 8});
    };
    Track plain;  // 100 bpm and 3/4 at tick 0, then other values later
    // Microseconds per quarter note: 60000000 / 600000 = 100 bpm.
    Tempo(plain, 0, 600000);
    meter(plain, 0, 3, 2);
    Ev(plain, 0, {0x90, 60, 100});
    Tempo(plain, 384, 500000);
    meter(plain, 0, 4, 2);
    Ev(plain, 0, {0x80, 60, 0});
    End(plain, 384);
    Track bare;  // no tempo, no meter
    Ev(bare, 0, {0x90, 60, 100});
    Ev(bare, 96, {0x80, 60, 0});
    End(bare, 0);
    Track late, early;  // the earliest of any track counts: 6/8 at 90 bpm in the second track
    Tempo(late, 96, 500000);
    End(late, 0);
    Tempo(early, 0, 666667);
    meter(early, 0, 6, 3);
    End(early, 1000);
    Track cut = plain;
    // The end event takes five bytes, two for the delta 384 and three for FF 2F 00, so the sixth
    // byte removed is the note-off's velocity.
    cut.data.resize(cut.data.size() - 6);  // into the last note-off
    Track stray;  // a data byte before any status byte
    Ev(stray, 0, {60, 100});
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        int result;
        double bpm;
        int numerator, denominator, division;
        uint32_t last_tick;
    } cases[] = {
        {"100 bpm in 3/4", Smf(0, 192, {plain}), KH_MIDI_OK, 100.0, 3, 4, 192, 768},
        {"no tempo, no meter", Smf(0, 480, {bare}), KH_MIDI_OK, 120.0, 4, 4, 480, 96},
        {"the earliest of two tracks", Smf(1, 96, {late, early}), KH_MIDI_OK, 60000000.0 / 666667, 6, 8, 96, 1000},
        {"text", std::vector<uint8_t>(20, 'x'), KH_MIDI_NOT_SMF, 0, 0, 0, 0, 0},
        {"a track past the end", [&] {
             // Shortened after the file is built, so the track header promises more bytes than
             // exist. The cut track is shortened before it is wrapped, which gives the malformed
             // result instead.
             std::vector<uint8_t> f = Smf(0, 192, {plain});
             f.resize(f.size() - 5);
             return f;
         }(),
         KH_MIDI_TRUNCATED, 0, 0, 0, 0, 0},
        {"an event past its track", Smf(0, 192, {cut}), KH_MIDI_MALFORMED, 0, 0, 0, 0, 0},
        {"no status byte", Smf(0, 192, {stray}), KH_MIDI_MALFORMED, 0, 0, 0, 0, 0},
        {"no track", Smf(0, 192, {}), KH_MIDI_MALFORMED, 0, 0, 0, 0, 0},
        {"SMPTE time", Smf(0, 0xE728, {plain}), KH_MIDI_DIVISION, 0, 0, 0, 0, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path + "song.mid";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is read back; opening it also discards the previous case's bytes.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.image.data()), std::streamsize(c.image.size()));
        double bpm = -1;
        int num = -1, den = -1;
        ASSERT_EQ(kh_midi_file_tempo(path.c_str(), &bpm, &num, &den), c.result);
        // The preset values match no expected result, so a refused image that still wrote the last
        // tick would show.
        KH_MIDI_TIMING t{-1, -1, -1, -1, 7};
        ASSERT_EQ(kh_midi_image_timing(c.image.data(), c.image.size(), &t), c.result);
        if (c.result != KH_MIDI_OK) {
            EXPECT_EQ(bpm, -1) << "outputs untouched";
            EXPECT_EQ(num, -1);
            EXPECT_EQ(t.last_tick, 7u);
            continue;
        }
        // The two-track case expects 60000000 / 666667, slightly under 90, so a literal 90.0 in
        // the table would fail here.
        EXPECT_DOUBLE_EQ(bpm, c.bpm);
        EXPECT_EQ(num, c.numerator);
        EXPECT_EQ(den, c.denominator);
        EXPECT_DOUBLE_EQ(t.bpm, c.bpm);
        EXPECT_EQ(t.division, c.division);
        EXPECT_EQ(t.last_tick, c.last_tick);
    }
    EXPECT_EQ(kh_midi_file_tempo((dir.path + "missing.mid").c_str(), nullptr, nullptr, nullptr), KH_MIDI_UNREADABLE);
    EXPECT_EQ(kh_midi_file_tempo(nullptr, nullptr, nullptr, nullptr), KH_MIDI_UNREADABLE);
    EXPECT_EQ(kh_midi_image_timing(nullptr, 0, nullptr), KH_MIDI_NOT_SMF);
}
