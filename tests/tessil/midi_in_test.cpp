// The virtual MIDI input: plays the file named by KESTRUNE_MIDI_IN_FILE in
// real time to the input procedure, on its own thread, from every start.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "midi_in.h"
#include "smf_fixture.h"
#include "test_support.h"

using namespace fixture;
using namespace tessil;

namespace {

// Shared between the input's thread, which appends through OnInput, and the test's thread, which
// waits and reads; every access to the fields goes through `mutex`. Entry i of `times` belongs to
// entry i of `messages`.
struct Received {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<BYTE>> messages;
    std::vector<double> times;
    std::thread::id thread;
};

// Runs on the input's thread, so it copies the bytes into the vector under the lock and wakes
// WaitFor. The thread id is kept to let the test prove that delivery does not happen on its own
// thread.
void WINAPI OnInput(DWORD device, double time, const BYTE* buffer, DWORD length, void* user) {
    auto* r = static_cast<Received*>(user);
    EXPECT_EQ(device, 0u);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->messages.emplace_back(buffer, buffer + length);
    r->times.push_back(time);
    r->thread = std::this_thread::get_id();
    r->arrived.notify_all();
}

// Counts all messages since `r` was made, not since the last start. Returns false after five
// seconds, so an input that delivers nothing fails the test instead of hanging it.
bool WaitFor(Received* r, size_t count) {
    std::unique_lock<std::mutex> lock(r->mutex);
    return r->arrived.wait_for(lock, std::chrono::seconds(5), [&] { return r->messages.size() >= count; });
}

TEST(MidiInput, VirtualInputPlaysItsFileInRealTime) {
    TempDir dir;
    Track t;
    Tempo(t, 0, 500000);
    Ev(t, 0, {0xC0, 4});
    Ev(t, 0, {0x90, 60, 100});
    Ev(t, 96, {0x80, 60, 0});  // 96 ticks at 480 per quarter, 120 bpm: 0.1 s
    End(t, 0);
    std::vector<uint8_t> image = Smf(0, 480, {t});
    std::string path = dir.path + "in.mid";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), long(image.size()));
    setenv("KESTRUNE_MIDI_IN_FILE", path.c_str(), 1);

    BASS_MIDI_DEVICEINFO info{};
    int error = 0;
    ASSERT_TRUE(MidiInGetDeviceInfo(0, &info, &error));
    EXPECT_STREQ(info.name, "Kestrune virtual MIDI input");
    // Device 0 is already checked, so the scan begins at 1 and stops at the first number refused,
    // which then serves as the invalid device below.
    DWORD devices = 1;  // the machine's ALSA ports follow the virtual input
    while (devices < 64 && MidiInGetDeviceInfo(devices, &info, &error)) ++devices;
    EXPECT_FALSE(MidiInGetDeviceInfo(devices, &info, &error));
    EXPECT_EQ(error, BASS_ERROR_DEVICE);
    EXPECT_FALSE(MidiInInit(devices, OnInput, nullptr, &error));
    EXPECT_EQ(error, BASS_ERROR_DEVICE);
    EXPECT_FALSE(MidiInStart(0, &error));
    EXPECT_EQ(error, BASS_ERROR_INIT);

    Received r;
    ASSERT_TRUE(MidiInInit(0, OnInput, &r, &error));
    EXPECT_FALSE(MidiInInit(0, OnInput, &r, &error));
    EXPECT_EQ(error, BASS_ERROR_ALREADY);
    // Taken before the start, so `elapsed` can only come out longer than the playback, never
    // shorter.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(MidiInStart(0, &error));
    ASSERT_TRUE(WaitFor(&r, 3));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    {
        // The block ends the lock before the next WaitFor, which takes the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> lock(r.mutex);
        ASSERT_EQ(r.messages.size(), 3u);
        EXPECT_EQ(r.messages[0], (std::vector<BYTE>{0xC0, 4}));
        EXPECT_EQ(r.messages[1], (std::vector<BYTE>{0x90, 60, 100}));
        EXPECT_EQ(r.messages[2], (std::vector<BYTE>{0x80, 60, 0}));
        EXPECT_DOUBLE_EQ(r.times[0], 0.0);
        EXPECT_NEAR(r.times[2], 0.1, 1e-9);
        EXPECT_NE(r.thread, std::this_thread::get_id());
    }
    EXPECT_GE(elapsed, 0.095) << "the note-off waits for its time";
    // A restart plays the file from its start again.
    ASSERT_TRUE(MidiInStop(0, &error));
    ASSERT_TRUE(MidiInStart(0, &error));
    // Six, because the three messages of the first run are still in the list.
    ASSERT_TRUE(WaitFor(&r, 6));
    // The input must be freed while `r` still exists, since OnInput writes through its address.
    ASSERT_TRUE(MidiInFree(0, &error));
    EXPECT_FALSE(MidiInFree(0, &error));
    unsetenv("KESTRUNE_MIDI_IN_FILE");
}

}  // namespace
