// The capture callback on its own: conversion of each capture format to the
// take format, the latency skip, batches and blocks larger than the room
// left, checked on the take file it writes.
#include "core/module_state.h"
#include "devices/device_state.h"
#include "playback/transport_links.h"
#include "recording/take_recorder.h"
#include "recording/take_state.h"
#include "tracks/wave_file.h"
#include "recording_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

struct ProcTake {
    explicit ProcTake(int rate, int channels, int32_t skip) {
        path = dir.path + "take.wav";
        WriteWav(path, {}, 1);
        std::snprintf(g.takeFile, sizeof g.takeFile, "%s", path.c_str());
        gTake.takeBuffer = static_cast<uint8_t*>(std::calloc(kTakeBufferBytes, 1));
        gTake.takeBufferFill = 0;
        gTake.takeDataLength.store(0);
        gTake.latencySkip.store(skip);
        gTake.writeFailed.store(0);
        gTake.autoAdjust.store(0);
        gTake.armedLatency.store(kLatencyUnmeasured);
        gDevices.recordRate = rate;
        gDevices.recordChannels = channels;
        gDevices.recordGate = 1;
        links.accompaniedRecording = 1;
    }
    ~ProcTake() {
        links.accompaniedRecording = 0;
        gDevices.recordGate = 0;
        std::free(gTake.takeBuffer);
        gTake.takeBuffer = nullptr;
    }
    std::vector<int16_t> Finish() {
        FlushTakeBuffer();
        return ReadWav(path);
    }
    TempDir dir;
    std::string path;
};

}  // namespace

TEST(RecordProc, ConvertsEachCaptureFormatToTheTakeFormat) {
    struct Case {
        int rate, channels;
        std::vector<int16_t> in, out;
    } cases[] = {
        {44100, 1, {1, -2, 3}, {1, -2, 3}},
        {44100, 2, {1, 5, -7, -3, 4, 4}, {5, -3, 4}},          // the larger of the two
        {22050, 1, {9, -9}, {9, 9, -9, -9}},                    // each sample twice
        {22050, 2, {-1, -6, 2, 8}, {-1, -1, 8, 8}},
    };
    for (const Case& c : cases) {
        ProcTake take(c.rate, c.channels, 0);
        RecordProc(0, c.in.data(), DWORD(c.in.size() * 2), nullptr);
        EXPECT_EQ(take.Finish(), c.out) << c.rate << " Hz, " << c.channels << " channels";
    }
    // Sizes from the edge cases: 4,000 bytes of 22,050 Hz stereo add 4,000,
    // of 22,050 Hz mono 8,000, of 44,100 Hz stereo 2,000.
    for (auto [rate, channels, adds] : {std::tuple{22050, 2, 4000u}, {22050, 1, 8000u}, {44100, 2, 2000u}}) {
        ProcTake take(rate, channels, 0);
        std::vector<int16_t> block(2000, 100);
        RecordProc(0, block.data(), 4000, nullptr);
        EXPECT_EQ(take.Finish().size() * 2, adds) << rate << " Hz, " << channels << " channels";
    }
}

TEST(RecordProc, SkipsTheLatencyAcrossBlocksAndNeverReadsBeforeABlock) {
    const std::vector<int16_t> a = NoiseFrames(0, 100), b = NoiseFrames(100, 100);
    {
        ProcTake take(44100, 1, 300);  // bytes
        RecordProc(0, a.data(), 200, nullptr);  // shorter than the skip: dropped whole
        EXPECT_EQ(gTake.latencySkip.load(), 100);
        RecordProc(0, b.data(), 200, nullptr);
        EXPECT_EQ(take.Finish(), NoiseFrames(150, 50));
    }

    // A negative measured latency (a failed measurement) skips nothing.
    ProcTake negative(44100, 1, -1);
    gTake.armedLatency.store(-1000.0f);
    RecordProc(0, a.data(), 200, nullptr);
    EXPECT_EQ(negative.Finish(), a);
}

TEST(RecordProc, WritesBatchesOfAtMostOneSecondAndSplitsABlockLargerThanTheRoom) {
    ProcTake take(44100, 1, 0);
    // 0.9 s, then a 1.5 s block: it does not fit the room left and is
    // converted in pieces with a flush between.
    const std::vector<int16_t> first = NoiseFrames(0, 39690), second = NoiseFrames(39690, 66150);
    RecordProc(0, first.data(), DWORD(first.size() * 2), nullptr);
    EXPECT_EQ(gTake.takeDataLength.load(), 0u) << "nothing is written before a batch is full";
    RecordProc(0, second.data(), DWORD(second.size() * 2), nullptr);
    EXPECT_GT(gTake.takeDataLength.load(), 0u);
    EXPECT_LE(gTake.takeBufferFill, kTakeBufferBytes);
    // After a flush the header sizes equal the bytes behind the header.
    const std::vector<int16_t> flushed = ReadWav(take.path);
    EXPECT_EQ(flushed.size() * 2, gTake.takeDataLength.load());
    EXPECT_EQ(take.Finish(), NoiseFrames(0, 39690 + 66150));
}

// The take file's sizes are 32-bit: a batch that would pass them is cut to
// what fits, the take ends there (as after a failed write) and keeps what
// it holds.  The limit is lowered through the internal setting so that a
// small take reaches it.
TEST(RecordProc, ATakeThatReachesTheWavLimitEndsWithWhatFits) {
    struct Restore {
        ~Restore() { SetWaveDataLimit(0); }
    } restore;
    SetWaveDataLimit(100001);  // an odd limit: whole samples only
    ProcTake take(44100, 1, 0);
    const std::vector<int16_t> block = NoiseFrames(0, 66150);  // 1.5 s: one full batch and more
    RecordProc(0, block.data(), DWORD(block.size() * 2), nullptr);
    RecordProc(0, block.data(), DWORD(block.size() * 2), nullptr);
    EXPECT_EQ(gTake.takeDataLength.load(), 100000u);
    EXPECT_EQ(gTake.writeFailed.load(), 1);
    EXPECT_EQ(take.Finish(), NoiseFrames(0, 50000)) << "the header tells exactly what the file holds";
}
