// The capture callback on its own: conversion of each capture format to the
// take format, the latency skip, batches and blocks larger than the room
// left, checked on the take file it writes.
#include "core/module_state.h"
#include "devices/device_state.h"
#include "playback/transport_links.h"
#include "recording/take_recorder.h"
#include "recording/take_state.h"
#include "recording/take_writer.h"
#include "tracks/wave_file.h"
#include "recording_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

struct ProcTake {
    explicit ProcTake(int rate, int channels, int32_t skip) {
        path = dir.path + "take.wav";
        WriteWav(path, {}, 1);
        std::snprintf(g.takeFile, sizeof g.takeFile, "%s", path.c_str());
        OpenTakeRing();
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
        CloseTakeRing();
    }
    // The take stop's drain (no writer thread runs unless a test starts one).
    std::vector<int16_t> Finish() {
        StopTakeWriter();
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
    // 0.9 s, then a 1.5 s block: it passes the first batch's end, and the
    // writer cuts what the ring holds into whole seconds.
    const std::vector<int16_t> first = NoiseFrames(0, 39690), second = NoiseFrames(39690, 66150);
    RecordProc(0, first.data(), DWORD(first.size() * 2), nullptr);
    EXPECT_EQ(WriteTakeBatches(false), 0u);
    EXPECT_EQ(gTake.takeDataLength.load(), 0u) << "nothing is written before a batch is full";
    RecordProc(0, second.data(), DWORD(second.size() * 2), nullptr);
    EXPECT_EQ(WriteTakeBatches(false), 2u) << "2.4 s give two whole batches";
    EXPECT_EQ(gTake.takeDataLength.load(), 2 * kTakeBytesPerSecond);
    EXPECT_EQ(TakeBytesPending(), (39690u + 66150u) * 2 - 2 * kTakeBytesPerSecond) << "the rest waits for the stop";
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
    WriteTakeBatches(false);
    EXPECT_EQ(gTake.takeDataLength.load(), 100000u);
    EXPECT_EQ(gTake.writeFailed.load(), 1);
    EXPECT_EQ(take.Finish(), NoiseFrames(0, 50000)) << "the header tells exactly what the file holds";
}

// The capture runs on, faster than real time, while the writer thread
// appends and a reader stands in for the recognition worker: every wake-up
// finds a whole number of batches published, each already in the file, and
// the stop puts every captured byte in, whether it comes right after a batch
// or halfway through one.
TEST(RecordProc, ACaptureFasterThanTheWriterLosesNothingAndTheWorkerReadsOnlyWholeBatches) {
    for (const uint32_t blocks : {1200u, 1255u}) {  // 441-frame blocks: 12 s exactly, and 12.55 s
        ProcTake take(44100, 1, 0);
        const std::vector<int16_t> expected = NoiseFrames(0, uint64_t(blocks) * 441);
        HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, nullptr);
        gTake.takeSemaphore.store(semaphore);
        std::atomic<bool> ended{false};
        std::vector<uint32_t> seen;
        bool contentOk = true;
        std::thread worker([&] {
            std::vector<int16_t> got;
            while (WaitForSingleObject(semaphore, INFINITE) == WAIT_OBJECT_0 && !ended.load()) {
                const uint32_t length = gTake.takeDataLength.load(std::memory_order_acquire);
                seen.push_back(length);
                got.assign(length / 2, 0);
                std::FILE* f = std::fopen(take.path.c_str(), "rb");
                const bool read = f && std::fseek(f, 44, SEEK_SET) == 0 && std::fread(got.data(), 2, got.size(), f) == got.size();
                if (f) std::fclose(f);
                contentOk = contentOk && read && length <= expected.size() * 2 &&
                            std::memcmp(got.data(), expected.data(), length) == 0;
            }
        });
        ASSERT_EQ(StartTakeWriter(), 0u);
        for (uint32_t b = 0; b < blocks; ++b) {
            // As fast as the ring lets it: it wraps, but never overflows.
            while (TakeBytesPending() + 882 > kTakeRingBytes) std::this_thread::yield();
            RecordProc(0, expected.data() + b * 441, 882, nullptr);
        }
        StopTakeWriter();
        ended.store(true);
        ReleaseSemaphore(semaphore, 1, nullptr);
        worker.join();
        gTake.takeSemaphore.store(nullptr);
        CloseHandle(semaphore);

        EXPECT_EQ(gTake.ringOverrunBytes.load(), 0u);
        EXPECT_TRUE(contentOk) << blocks << " blocks: a wake-up read bytes that were not yet in the file";
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i] % kTakeBytesPerSecond, 0u) << "wake-up " << i << " of " << blocks << " blocks";
            if (i > 0) {
                EXPECT_GE(seen[i], seen[i - 1]);
            }
        }
        EXPECT_EQ(gTake.takeDataLength.load(), expected.size() * 2);
        EXPECT_EQ(ReadWav(take.path), expected) << blocks << " blocks";
    }
}

// A writer that falls behind by more than the ring holds costs the newest
// blocks, counted, never the audio already in the ring; the ring's end is
// passed in the middle of a block.
TEST(RecordProc, AFullRingDropsTheNewestBlocksCountedAndKeepsWhatItHolds) {
    ProcTake take(22050, 2, 0);  // 4 take bytes a frame
    const uint32_t blockFrames = 16537;  // 0.75 s: no block boundary meets the ring's end
    auto feed = [&](uint32_t from, uint32_t count) {
        for (uint32_t b = from; b < from + count; ++b) {
            const std::vector<int16_t> in = NoiseFrames(uint64_t(b) * blockFrames * 2, blockFrames * 2);
            RecordProc(0, in.data(), blockFrames * 4, nullptr);
        }
    };
    feed(0, 6);
    EXPECT_EQ(WriteTakeBatches(false), 4u);  // 4.5 s: four batches out, half a second stays
    const uint64_t blockBytes = uint64_t(blockFrames) * 4;
    // Room for 7.5 s more: ten blocks fit, the eleventh and twelfth do not.
    feed(6, 12);
    EXPECT_EQ(gTake.ringOverrunBytes.load(), 2 * blockBytes);
    const std::vector<int16_t> in = NoiseFrames(0, uint64_t(16) * blockFrames * 2);
    std::vector<int16_t> expected;
    for (size_t i = 0; i < in.size(); i += 2) {
        const int16_t v = std::max(in[i], in[i + 1]);
        expected.insert(expected.end(), {v, v});
    }
    EXPECT_EQ(take.Finish(), expected) << "sixteen blocks, in order, with none torn at the ring's end";
}

// The blocks a full ring dropped are owed as silence: once the writer has
// made room it goes in before the next block, which lands at its place (it
// came that much early, and a take placed on the song was off by it).
TEST(RecordProc, BlocksDroppedOnAFullRingBecomeSilenceBeforeTheNextBlock) {
    ProcTake take(44100, 1, 0);  // 2 take bytes a frame
    const uint32_t blockFrames = 22050;  // half a second
    auto feed = [&](uint32_t b) {
        const std::vector<int16_t> in = NoiseFrames(uint64_t(b) * blockFrames, blockFrames);
        RecordProc(0, in.data(), blockFrames * 2, nullptr);
    };
    for (uint32_t b = 0; b < 18; ++b) feed(b);  // 9 s into the 8 s ring: the last two blocks are dropped
    EXPECT_EQ(gTake.ringOverrunBytes.load(), 2u * blockFrames * 2);
    EXPECT_EQ(WriteTakeBatches(false), 8u);  // the writer catches up
    feed(18);
    std::vector<int16_t> expected = NoiseFrames(0, 16 * blockFrames);
    expected.resize(18 * blockFrames, 0);
    const std::vector<int16_t> last = NoiseFrames(18 * blockFrames, blockFrames);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(take.Finish(), expected) << "the dropped blocks are not silence before the next one";
}
