// The mixdown writer on mixes whose every sample is known: a callback stream
// of the core run-time that plays a fixed signal and ends.  WAV headers and
// data exact, the tail, the progress messages, MP3 through LAME decoded back
// by the core, the ID3 tag, and the failures: every one leaves nothing under
// the asked name.
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "export/export_state.h"
#include "export/mix_writer.h"
#include "export/mp3_encoder.h"
#include "tracks/wave_file.h"
#include "kestrune.h"
#include "kestrune_host.h"
#include "engine_window_fixture.h"
#include "export_fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 44100;

// A decoding stream of 16-bit stereo: left = a 441 Hz sine, right = a 1 kHz
// sine at half level, for `frames` frames, then the end.  `onRead` (if set)
// runs before each block with the bytes delivered so far.
struct Signal {
    uint64_t frames = 0;
    uint64_t delivered = 0;  // frames
    std::function<void(uint64_t bytes)> onRead;
    int blocksAfterCancel = 0;
};

int16_t Left(uint64_t i) { return int16_t(std::lrint(12000.0 * std::sin(2 * M_PI * 441.0 * double(i) / kRate))); }
int16_t Right(uint64_t i) { return int16_t(std::lrint(6000.0 * std::sin(2 * M_PI * 1000.0 * double(i) / kRate))); }

DWORD WINAPI SignalProc(HSTREAM, void* buffer, DWORD length, void* user) {
    auto* s = static_cast<Signal*>(user);
    if (s->onRead) s->onRead(s->delivered * 4);
    if (CancelPending()) ++s->blocksAfterCancel;
    auto* out = static_cast<int16_t*>(buffer);
    const uint64_t want = length / 4;
    const uint64_t n = std::min<uint64_t>(want, s->frames - s->delivered);
    for (uint64_t k = 0; k < n; ++k) {
        out[2 * k] = Left(s->delivered + k);
        out[2 * k + 1] = Right(s->delivered + k);
    }
    s->delivered += n;
    DWORD bytes = DWORD(n * 4);
    if (s->delivered >= s->frames) bytes |= BASS_STREAMPROC_END;
    return bytes;
}

class MixWriter : public EngineWindowTest {
protected:
    void SetUp() override {
        EngineWindowTest::SetUp();
        g.exportWindow = window;
    }
    DWORD MakeSignal(Signal& s, uint64_t frames) {
        s.frames = frames;
        DWORD h = BASS_StreamCreate(kRate, 2, BASS_STREAM_DECODE, SignalProc, &s);
        EXPECT_NE(h, 0u) << "core error " << BASS_ErrorGetCode();
        return h;
    }
};

TEST_F(MixWriter, WavHeaderAndDataAreExactAndProgressRisesTo100ThenFinished) {
    Signal s;
    const uint64_t frames = kRate * 3 + 123;  // not a whole block
    DWORD mix = MakeSignal(s, frames);
    const std::string path = dir.path + "out.wav";
    ASSERT_EQ(WriteMixToFile(kMixFormatWav, path.c_str(), mix, frames * 4, false), 0u);
    EXPECT_TRUE(log.HasLine("writing to WAV file...\n"));
    EXPECT_FALSE(fs::exists(path + ".part"));

    std::vector<uint8_t> b = ReadAll(path);
    ASSERT_EQ(b.size(), 44 + frames * 4);
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    EXPECT_EQ(U32(b, 4), b.size() - 8);
    EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(U32(b, 16), 16u);
    EXPECT_EQ(U16(b, 20), 1);
    EXPECT_EQ(U16(b, 22), 2);
    EXPECT_EQ(U32(b, 24), kRate);
    EXPECT_EQ(U32(b, 28), kRate * 4);
    EXPECT_EQ(U16(b, 32), 4);
    EXPECT_EQ(U16(b, 34), 16);
    EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
    EXPECT_EQ(U32(b, 40), b.size() - 44);
    for (uint64_t i = 0; i < frames; i += 997) {
        EXPECT_EQ(int16_t(U16(b, 44 + i * 4)), Left(i)) << "frame " << i;
        EXPECT_EQ(int16_t(U16(b, 46 + i * 4)), Right(i)) << "frame " << i;
    }

    std::vector<Message> m = Messages();
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m.back().id, 0x507u);
    int last = -1;
    for (size_t i = 0; i + 1 < m.size(); ++i) {
        ASSERT_EQ(m[i].id, 0x506u) << "message " << i;
        EXPECT_GT(int(m[i].wparam), last) << "each percent once, rising";
        last = int(m[i].wparam);
    }
    EXPECT_EQ(m.front().wparam, 0u);
    EXPECT_EQ(last, 100);
}

TEST_F(MixWriter, TailAddsFiveSecondsUnlessTheMixEndsFirst) {
    struct Case {
        uint64_t signalFrames;
        uint64_t lengthFrames;
        uint64_t expectFrames;
    } cases[] = {
        {kRate * 10, kRate * 2, kRate * 7},  // mix longer than length + tail: cut at length + 5 s
        {kRate * 4, kRate * 2, kRate * 4},   // mix ends inside the tail
    };
    for (const Case& c : cases) {
        Signal s;
        DWORD mix = MakeSignal(s, c.signalFrames);
        const std::string path = dir.path + "tail.wav";
        ASSERT_EQ(WriteMixToFile(kMixFormatWav, path.c_str(), mix, c.lengthFrames * 4, true), 0u);
        EXPECT_EQ(fs::file_size(path), 44 + c.expectFrames * 4) << c.signalFrames;
        BASS_StreamFree(mix);
    }
}

TEST_F(MixWriter, NoFinishedMessageWhenTheExportWindowIsThePlayWindow) {
    g.playWindow = window;
    Signal s;
    DWORD mix = MakeSignal(s, kRate / 2);
    const std::string path = dir.path + "same.wav";
    ASSERT_EQ(WriteMixToFile(kMixFormatWav, path.c_str(), mix, kRate * 2, false), 0u);
    for (const Message& m : Messages()) EXPECT_NE(m.id, 0x507u);
    g.playWindow = nullptr;
}

TEST_F(MixWriter, Mp3DecodesBackToTheSignalAndCarriesTheTag) {
    Signal s;
    const uint64_t frames = kRate * 2;
    DWORD mix = MakeSignal(s, frames);
    const std::string path = dir.path + "demo.mp3";
    ASSERT_EQ(WriteMixToFile(kMixFormatMp3, path.c_str(), mix, frames * 4, false), 0u);
    EXPECT_TRUE(log.HasLine("writing to MP3 file...\n"));
    // 320 kbit/s for two seconds: about 80 kB.
    EXPECT_GT(fs::file_size(path), 70000u);
    EXPECT_LT(fs::file_size(path), 95000u);

    std::vector<uint8_t> b = ReadAll(path);
    auto tag = Id3Frames(b);
    EXPECT_EQ(tag["TIT2"], "demo");
    EXPECT_EQ(tag["TALB"], "Pelluma");
    EXPECT_NE(tag["COMM"].find("Orvashi"), std::string::npos) << tag["COMM"];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[b.size() - 128]), 3) == "TAG", false) << "no ID3v1 tag";

    // Decode through the core and correlate with the signal after aligning
    // for the encoder's delay.
    DWORD dec = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(dec, 0u) << "core error " << BASS_ErrorGetCode();
    BASS_CHANNELINFO info{};
    ASSERT_TRUE(BASS_ChannelGetInfo(dec, &info));
    EXPECT_EQ(info.freq, kRate);
    EXPECT_EQ(info.chans, 2u);
    std::vector<int16_t> pcm(frames * 2 + 8192);
    size_t got = 0;
    for (;;) {
        DWORD n = BASS_ChannelGetData(dec, reinterpret_cast<char*>(pcm.data()) + got,
                                      DWORD(std::min<size_t>(16384, pcm.size() * 2 - got)));
        if (n == 0 || n == 0xFFFFFFFFu) break;
        got += n;
        if (got >= pcm.size() * 2) break;
    }
    BASS_StreamFree(dec);
    const size_t decoded = got / 4;
    ASSERT_GT(decoded, frames * 9 / 10);
    std::vector<int16_t> left(frames), decodedLeft(decoded);
    for (uint64_t i = 0; i < frames; ++i) left[i] = Left(i);
    for (size_t i = 0; i < decoded; ++i) decodedLeft[i] = pcm[2 * i];
    // Half a second from the middle, against every lag the encoder's delay may take.
    EXPECT_GT(BestCorrelation(left, decodedLeft, frames / 2, frames / 2 + kRate / 2, 3000), 0.95);
}

TEST(Mp3Title, CutsTheExtensionAndFitsTheBuffer) {
    const std::string longName(600, 'n');
    struct Case {
        std::string path, title;
    } cases[] = {
        {"/a/b/demo.mp3", "demo"},
        {"C:\\songs\\mine.mp3", "mine"},
        {"x/y\\z.mp3", "z"},
        {"abc", "abc"},    // shorter than the extension: whole
        {"abcd", ""},      // four characters and more lose their last four
        {"d/.mp3", ""},
        {"abcde", "a"},
        {"dir/" + longName + ".mp3", std::string(511, 'n')},
    };
    for (const Case& c : cases) EXPECT_EQ(Mp3TitleFromPath(c.path.c_str()), c.title) << c.path;
}

// Cancels from another thread when the mix reaches a given share of its
// length: the stream's callback hands over to a canceller thread and waits
// until it has called KE_UserCanceled.
TEST_F(MixWriter, CancelAtAnyPointDeletesTheFileWithinOneBlock) {
    for (int percent : {0, 50, 99}) {
        for (uint32_t format : {kMixFormatWav, kMixFormatMp3}) {
            SCOPED_TRACE(testing::Message() << percent << "% format " << format);
            Signal s;
            // Long enough that 1 % is more than two blocks: a cancel at 99 %
            // lands before the last one.
            const uint64_t frames = kRate * 10;
            std::mutex m;
            std::condition_variable cv;
            bool asked = false, done = false;
            std::thread canceller([&] {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return asked; });
                KE_UserCanceled();
                done = true;
                cv.notify_all();
            });
            s.onRead = [&](uint64_t bytes) {
                if (asked || bytes * 100 < frames * 4 * uint64_t(percent)) return;
                std::unique_lock<std::mutex> lock(m);
                asked = true;
                cv.notify_all();
                cv.wait(lock, [&] { return done; });
            };
            DWORD mix = MakeSignal(s, frames);
            const std::string path = dir.path + (format == kMixFormatWav ? "c.wav" : "c.mp3");
            EXPECT_EQ(WriteMixToFile(format, path.c_str(), mix, frames * 4, false), kStatusCanceled);
            canceller.join();
            ExpectNoFile(path);
            EXPECT_LE(s.blocksAfterCancel, 1) << "the cancel is honoured within one block";
            EXPECT_TRUE(log.HasLine("User canceled, delete file.\n"));
            std::vector<Message> msgs = Messages();
            ASSERT_FALSE(msgs.empty());
            EXPECT_EQ(msgs.back().id, 0x505u);
            EXPECT_EQ(msgs.back().wparam, 0x8009u);
            EXPECT_FALSE(CancelPending()) << "the export clears the flag it honoured";
            BASS_StreamFree(mix);
        }
    }
}

TEST_F(MixWriter, CancelIsIgnoredWhenNothingRuns) {
    EXPECT_EQ(KE_UserCanceled(), 0u);
    EXPECT_FALSE(CancelPending());
    Signal s;
    DWORD mix = MakeSignal(s, kRate);
    const std::string path = dir.path + "after.wav";
    EXPECT_EQ(WriteMixToFile(kMixFormatWav, path.c_str(), mix, kRate * 4, false), 0u);
}

// Where the bytes cannot go.  Each case: the result, the 0x505 status, and no
// file left under the asked name.
TEST_F(MixWriter, FailuresReportAndLeaveNothingBehind) {
    std::ofstream(dir.path + "plain") << "x";
    struct Case {
        const char* name;
        std::string path;
        uint32_t format;
        uint32_t result;
        uint32_t status;  // wParam of the 0x505
    } cases[] = {
        {"missing directory", dir.path + "no/such/dir/out.wav", kMixFormatWav, 1, ENOENT},
        {"parent is a file", dir.path + "plain/out.mp3", kMixFormatMp3, 1, ENOTDIR},
        {"full device", "/dev/full", kMixFormatWav, ENOSPC, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path == "/dev/full" && !fs::exists("/dev/full")) continue;
        Signal s;
        DWORD mix = MakeSignal(s, kRate * 2);
        EXPECT_EQ(WriteMixToFile(c.format, c.path.c_str(), mix, kRate * 8, false), c.result);
        std::vector<Message> msgs = Messages();
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back().id, 0x505u);
        EXPECT_EQ(msgs.back().wparam, c.status);
        if (c.path != "/dev/full") ExpectNoFile(c.path);
        EXPECT_EQ(gExport.exportFlag.load(), 0);
        BASS_StreamFree(mix);
    }
}

TEST_F(MixWriter, DiskThatFillsLeavesNoFileAndKeepsTheOlderOne) {
    const std::string mount = dir.path + "small/";
    fs::create_directory(mount);
    const std::string cmd = "mount -t tmpfs -o size=256k tmpfs " + mount + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): skipped";
    const std::string path = mount + "big.wav";
    std::ofstream(path) << "older";
    Signal s;
    DWORD mix = MakeSignal(s, kRate * 4);  // 700 kB of audio
    EXPECT_EQ(WriteMixToFile(kMixFormatWav, path.c_str(), mix, kRate * 16, false), uint32_t(ENOSPC));
    EXPECT_FALSE(fs::exists(path + ".part"));
    std::string older;
    std::ifstream(path) >> older;
    EXPECT_EQ(older, "older") << "the file under the asked name is the one from before";
    std::vector<Message> msgs = Messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().id, 0x505u);
    EXPECT_EQ(msgs.back().wparam, uintptr_t(ENOSPC));
    std::system(("umount " + mount).c_str());
}

// Renders whose cost is known before they start are refused before the mix
// is read or a file made: one longer than the engine renders (a song of a
// few bytes with a huge gap), one that would not fit on its disk.
TEST_F(MixWriter, RendersTooLongOrTooBigForTheDiskAreRefusedBeforeTheyStart) {
    const std::string mount = dir.path + "small/";
    fs::create_directory(mount);
    const bool small = std::system(("mount -t tmpfs -o size=256k tmpfs " + mount + " 2>/dev/null").c_str()) == 0;
    const uint64_t overBound = (uint64_t(KE_MAX_RENDER_SECONDS) + 1) * kRate * 4;
    struct Case {
        const char* name;
        std::string path;
        uint32_t format;
        uint64_t length;
        uint32_t result;
    } cases[] = {
        {"WAV longer than the bound", dir.path + "long.wav", kMixFormatWav, overBound, uint32_t(EFBIG)},
        {"MP3 longer than the bound", dir.path + "long.mp3", kMixFormatMp3, overBound, uint32_t(EFBIG)},
        {"WAV too big for the disk", mount + "big.wav", kMixFormatWav, kRate * 16, uint32_t(ENOSPC)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.result == ENOSPC && !small) continue;  // needs root for the small disk
        Signal s;
        DWORD mix = MakeSignal(s, kRate * 4);  // ends long before the length: only a check can refuse it
        EXPECT_EQ(WriteMixToFile(c.format, c.path.c_str(), mix, c.length, true), c.result);
        EXPECT_EQ(s.delivered, 0u) << "nothing rendered";
        ExpectNoFile(c.path);
        std::vector<Message> msgs = Messages();
        ASSERT_EQ(msgs.size(), 1u) << "no progress, one refusal";
        EXPECT_EQ(msgs[0].id, 0x505u);
        EXPECT_EQ(msgs[0].wparam, uintptr_t(c.result));
        BASS_StreamFree(mix);
    }
    // A device is written in place, whatever the free space around it.
    Signal s;
    DWORD mix = MakeSignal(s, kRate / 10);
    EXPECT_EQ(WriteMixToFile(kMixFormatMp3, "/dev/null", mix, uint64_t(KE_MAX_RENDER_SECONDS) * kRate * 4, false), 0u);
    BASS_StreamFree(mix);
    if (small) std::system(("umount " + mount).c_str());
}

// An export killed outright leaves PATH.part behind: the next export to PATH
// writes over it, so none of the old bytes reach the new file.
TEST_F(MixWriter, AStalePartFileIsReplacedByTheNextExport) {
    const std::string path = dir.path + "song.wav";
    std::ofstream(path + ".part", std::ios::binary) << std::string(1 << 20, 'x');
    Signal s;
    DWORD mix = MakeSignal(s, kRate);
    ASSERT_EQ(WriteMixToFile(kMixFormatWav, path.c_str(), mix, kRate * 4, false), 0u);
    EXPECT_EQ(fs::file_size(path), 44u + kRate * 4);
    EXPECT_FALSE(fs::exists(path + ".part"));
    BASS_StreamFree(mix);
}

// Two exports to one name at once: while the first writes its part file,
// the second is refused with EBUSY and cuts none of the first one's bytes,
// which then land whole under the name.
TEST_F(MixWriter, ASecondExportToANameBeingWrittenIsRefusedAndCutsNothing) {
    const std::string path = dir.path + "song.wav";
    Signal first;
    DWORD firstMix = MakeSignal(first, kRate);
    Signal second;
    DWORD secondMix = MakeSignal(second, kRate / 2);
    uint32_t secondResult = 0;
    std::vector<Message> secondMessages;
    bool ran = false;
    first.onRead = [&](uint64_t bytes) {
        if (ran || bytes < kRate * 2) return;  // halfway through the first
        ran = true;
        // The writer's state is the module's: the second export runs on this
        // thread between two blocks of the first, as another engine would.
        secondResult = WriteMixToFile(kMixFormatWav, path.c_str(), secondMix, kRate * 2, false);
        secondMessages = Messages();
    };
    ASSERT_EQ(WriteMixToFile(kMixFormatWav, path.c_str(), firstMix, kRate * 4, false), 0u);
    ASSERT_TRUE(ran);
    EXPECT_EQ(secondResult, 1u);
    ASSERT_FALSE(secondMessages.empty());
    EXPECT_EQ(secondMessages.back().id, 0x505u);
    EXPECT_EQ(secondMessages.back().wparam, uintptr_t(EBUSY));
    std::vector<uint8_t> b = ReadAll(path);
    ASSERT_EQ(b.size(), 44u + kRate * 4);
    for (uint64_t i = 0; i < kRate; i += 997) {
        int16_t l;
        std::memcpy(&l, &b[44 + i * 4], 2);
        ASSERT_EQ(l, Left(i)) << "frame " << i;
    }
    EXPECT_FALSE(fs::exists(path + ".part"));
    BASS_StreamFree(firstMix);
    BASS_StreamFree(secondMix);
}

// A mix that dies under the writer: its reads fail with -1, which must read
// as "no data" (a finished file of what came), never as 4 GiB to copy.
TEST_F(MixWriter, AMixFreedMidwayEndsTheFileWithWhatCame) {
    Signal s;
    DWORD mix = 0;
    bool freed = false;
    s.onRead = [&](uint64_t bytes) {
        if (!freed && bytes >= kRate * 4) {
            freed = true;
            BASS_StreamFree(mix);  // deferred by the core until this read returns
        }
    };
    mix = MakeSignal(s, kRate * 4);
    const std::string path = dir.path + "died.wav";
    EXPECT_EQ(WriteMixToFile(kMixFormatWav, path.c_str(), mix, kRate * 4 * 4, false), 0u);
    ASSERT_TRUE(freed);
    const std::vector<uint8_t> b = ReadAll(path);
    ASSERT_GE(b.size(), 44u);
    EXPECT_EQ(U32(b, 40), b.size() - 44);
    EXPECT_LE(b.size() - 44, s.delivered * 4);
}

// The WAV size limit is 4 GiB less 36 bytes; the tests lower it through the
// internal setting, so the real export path reaches it with small mixes.
struct LoweredWaveLimit {
    explicit LoweredWaveLimit(uint64_t bytes) { SetWaveDataLimit(bytes); }
    ~LoweredWaveLimit() { SetWaveDataLimit(0); }
};

TEST(WaveLimit, IsTheLargestDataTheRiffSizeCanTell) {
    EXPECT_EQ(WaveDataLimit(), 0xFFFFFFFFull - 36);
    EXPECT_TRUE(WaveDataFits(0xFFFFFFFFull - 36));
    EXPECT_FALSE(WaveDataFits(0xFFFFFFFFull - 35));
    EXPECT_FALSE(WaveDataFits(7ull * 3600 * 176400)) << "seven hours of 44.1 kHz stereo";
    {
        LoweredWaveLimit lowered(1000);
        EXPECT_TRUE(WaveDataFits(1000));
        EXPECT_FALSE(WaveDataFits(1001));
        SetWaveDataLimit(1ull << 40);  // never above the real one
        EXPECT_EQ(WaveDataLimit(), kWaveDataLimit);
    }
    EXPECT_EQ(WaveDataLimit(), kWaveDataLimit);
}

TEST_F(MixWriter, WavPastTheSizeLimitFailsWithEfbigAndLeavesNothing) {
    const uint64_t second = kRate * 4;
    struct Case {
        const char* name;
        uint64_t limit, length;
        bool tail;
        uint32_t result;
    } cases[] = {
        // Refused before the first block: nothing is rendered.
        {"measured length past the limit", second, 2 * second, false, EFBIG},
        // The tail goes on past the measured length and meets the limit.
        {"tail past the limit", second + second / 2, second, true, EFBIG},
        {"data exactly at the limit", 2 * second, second, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path + "big.wav";
        std::ofstream(path) << "older";
        LoweredWaveLimit lowered(c.limit);
        Signal s;
        DWORD mix = MakeSignal(s, 2 * kRate);
        EXPECT_EQ(WriteMixToFile(kMixFormatWav, path.c_str(), mix, c.length, c.tail), c.result);
        EXPECT_FALSE(fs::exists(path + ".part"));
        std::vector<Message> msgs = Messages();
        ASSERT_FALSE(msgs.empty());
        if (c.result == 0) {
            const std::vector<uint8_t> b = ReadAll(path);
            ASSERT_EQ(b.size(), 44 + c.limit);
            EXPECT_EQ(U32(b, 40), c.limit);
            EXPECT_EQ(U32(b, 4), c.limit + 36);
        } else {
            EXPECT_EQ(msgs.back().id, 0x505u);
            EXPECT_EQ(msgs.back().wparam, uintptr_t(EFBIG));
            std::string older;
            std::ifstream(path) >> older;
            EXPECT_EQ(older, "older") << "the file under the asked name is the one from before";
            if (c.length > c.limit) {
                EXPECT_EQ(s.delivered, 0u) << "nothing rendered";
            }
        }
        EXPECT_EQ(gExport.exportFlag.load(), 0);
        BASS_StreamFree(mix);
        fs::remove(path);
    }
}

// A pipe (or a device) cannot be seeked back to patch sizes: a WAV there is
// written whole with the streaming sizes, an MP3 as in a file.
TEST_F(MixWriter, PipesAndDevicesAreWrittenInPlaceWithoutSeeking) {
    const std::string fifo = dir.path + "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (uint32_t format : {kMixFormatWav, kMixFormatMp3}) {
        SCOPED_TRACE(format == kMixFormatWav ? "WAV" : "MP3");
        std::vector<uint8_t> piped;
        std::thread reader([&] { piped = ReadAll(fifo); });
        Signal s;
        DWORD mix = MakeSignal(s, kRate);
        const uint32_t r = WriteMixToFile(format, fifo.c_str(), mix, kRate * 4, false);
        // A writer that never opened the pipe would leave the reader waiting.
        if (int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
        reader.join();
        BASS_StreamFree(mix);
        ASSERT_EQ(r, 0u);
        EXPECT_EQ(Messages().back().id, 0x507u);
        EXPECT_TRUE(fs::is_fifo(fifo)) << "written in place, not replaced";
        if (format == kMixFormatMp3) {
            ASSERT_GT(piped.size(), 1000u);
            EXPECT_EQ(std::memcmp(piped.data(), "ID3", 3), 0);
            continue;
        }
        ASSERT_EQ(piped.size(), 44u + kRate * 4);
        EXPECT_EQ(std::memcmp(piped.data(), "RIFF", 4), 0);
        EXPECT_EQ(U32(piped, 4), 0xFFFFFFFFu);
        EXPECT_EQ(U32(piped, 40), 0xFFFFFFFFu);
        EXPECT_EQ(U16(piped, 22), 2);
        for (uint64_t i = 0; i < kRate; i += 997) {
            EXPECT_EQ(int16_t(U16(piped, 44 + i * 4)), Left(i)) << "frame " << i;
            EXPECT_EQ(int16_t(U16(piped, 46 + i * 4)), Right(i)) << "frame " << i;
        }
    }
    for (uint32_t format : {kMixFormatWav, kMixFormatMp3}) {
        Signal s;
        DWORD mix = MakeSignal(s, kRate);
        EXPECT_EQ(WriteMixToFile(format, "/dev/null", mix, kRate * 4, true), 0u) << "format " << format;
        BASS_StreamFree(mix);
    }
}

TEST_F(MixWriter, UnknownFormatRunsTheMixAndWritesAnEmptyFile) {
    Signal s;
    DWORD mix = MakeSignal(s, kRate);
    const std::string path = dir.path + "odd.bin";
    EXPECT_EQ(WriteMixToFile(7, path.c_str(), mix, kRate * 4, false), 0u);
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(s.delivered, uint64_t(kRate));
    EXPECT_EQ(Messages().back().id, 0x507u);
}

}  // namespace
