// A take survives the death of its process up to its last batch, and a disk
// that fills during a take keeps what was written, which the stop merges.
#include "kestrune.h"
#include "kestrune_host.h"
#include "recording_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kTakeName = "temp/~0FCBC24501511d1AFC700C04FB99436";

std::vector<uint8_t> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}


void UseCapture(const std::string& dir) {
    const std::string capture = dir + "capture.wav";
    WriteWav(capture, NoiseFrames(0, 60 * 44100), 1);
    setenv("KESTRUNE_CAPTURE_WAV", capture.c_str(), 1);
    setenv("KESTRUNE_VIRTUAL_SPEED", "4", 1);
}

// A take into a new track 1 from bar 1 with the punch-in at once.
bool StartTake(Engine& engine) {
    if (!engine.ready || KE_AudioNewTrack() != 0) return false;
    int32_t out = 1, outCh = -1, in = 0, inCh = -1;
    if (KE_SetIODevice(&out, &outCh, &in, &inCh) != 0) return false;
    return KE_AudioRecord(engine.window, 1, 1, 1, 0, 0) == 0;
}

}  // namespace

TEST(TakeCrash, AKilledRecorderLeavesAValidWavUpToItsLastBatch) {
    TempDir scratch;
    UseCapture(scratch.path);
    TempDir work;
    const std::string take = work.path + kTakeName;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The recorder: records until it is killed.
        int status = 3;
        {
            void* window = kh_window_create();
            if (KE_InitialObjects(nullptr, work.path.c_str()) == 0) {
                KE_SetTempo(120);
                const std::vector<uint8_t> song = SilentSong(40, 120);
                int32_t out = 1, outCh = -1, in = 0, inCh = -1;
                if (KE_LoadCompose(0, song.data(), int32_t(song.size()), 0, "/usr/share/sounds/sf2/TimGM6mb.sf2") == 0 &&
                    KE_AudioNewTrack() == 0 && KE_SetIODevice(&out, &outCh, &in, &inCh) == 0 &&
                    KE_AudioRecord(window, 1, 1, 1, 0, 0) == 0)
                    status = 0;
            }
            if (status == 0) std::this_thread::sleep_for(std::chrono::seconds(60));
        }
        _exit(status);
    }
    // Kill it once at least three batches are in.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code ec;
    uintmax_t seen = 0;
    while (std::chrono::steady_clock::now() < end && seen < 44 + 3 * 88200) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = fs::exists(take, ec) ? fs::file_size(take, ec) : 0;
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the recorder ended by itself with " << WEXITSTATUS(status);

    const std::vector<uint8_t> b = Bytes(take);
    ASSERT_GE(b.size(), 44u + 3 * 88200);
    const uint32_t data = U32(b, 40);
    EXPECT_EQ(U32(b, 4), data + 36);
    EXPECT_LE(44u + data, b.size()) << "the header claims more than the file holds";
    // The sizes follow each batch's data: at most the batch being written
    // when the process died is not in the header yet.
    EXPECT_GE(uint64_t(data) + 88200, uint64_t(seen) - 44) << "batches written before the kill are not in the header";
    int channels = 0;
    const std::vector<int16_t> s = ReadWav(take, &channels);
    EXPECT_EQ(channels, 1);
    EXPECT_TRUE(Contiguous(s, 0, data / 2)) << "the take's data are not the captured signal";
}

TEST(TakeCrash, AFullDiskClosesTheGateKeepsWhatWasWrittenAndTheStopMergesIt) {
    TempDir scratch;
    UseCapture(scratch.path);
    TempDir disk;
    // A disk of 300 KiB: the header and three batches fit, the fourth does not.
    if (std::system(("mount -t tmpfs -o size=300k tmpfs " + disk.path + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    struct Unmount {
        std::string path;
        ~Unmount() { std::system(("umount " + path + " 2>/dev/null").c_str()); }
    } unmount{disk.path};
    LogCapture log;
    {
        Engine engine(20, disk.path);
        ASSERT_TRUE(StartTake(engine));
        const std::string take = disk.path + kTakeName;
        bool logged = false;
        for (int i = 0; i < 400 && !logged; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (const std::string& l : log.Lines()) logged = logged || l.find("Take file write failed") != std::string::npos;
        }
        ASSERT_TRUE(logged) << "the full disk was not logged";
        const std::vector<uint8_t> b = Bytes(take);
        ASSERT_GE(b.size(), 44u + 3 * 88200);
        const uint32_t data = U32(b, 40);
        EXPECT_EQ(44u + data, b.size() & ~size_t(1)) << "the header does not describe what was kept";
        // More room again (as after the user freed some): the stop merges the kept part.
        ASSERT_EQ(std::system(("mount -o remount,size=64m " + disk.path).c_str()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(KE_Stop(), 0u);
        const std::vector<int16_t> track = engine.RenderTrack(1);
        const size_t keptFrames = data / 2;
        ASSERT_GE(track.size(), kBarFrames + keptFrames);
        EXPECT_TRUE(Contiguous(track, kBarFrames + 64, keptFrames - 128)) << "the kept part did not become the clip";
        EXPECT_LT(Rms(track, kBarFrames + keptFrames + 64, kBarFrames + keptFrames + 20000), 1.0)
            << "audio after the failure reached the track";
    }
}
