// Handles, user/push/file streams, data formats, positions and the FFT and
// level requests.
#include "fixtures.h"
#include "halvor_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Drives streams through the public calls, mostly by pulling data from decoding channels and
// checking samples, byte counts and error codes. Counter and RampProc make a user stream whose
// samples count upwards, so a lost or repeated frame shows as a wrong value; push streams,
// generated files and a sine procedure supply the other tests. A Counter belongs to the test, must
// outlive the reads of its stream, and has to be reset by hand before a rewind. Each test first
// calls EnsureNoSound, since streams need a device set up.
struct Counter {
    DWORD frames_given = 0;
    DWORD total = 0;  // END after this many frames
};

// Treats the stream as 16-bit mono, so a frame is 2 bytes, and clips the request to what is left.
// With total 1000 and 900 given, a request for 400 bytes asks for 200 frames, writes 900 to 999
// and returns 200 with the END bit set. END thus travels with the last data, not in an extra empty
// call.
DWORD WINAPI RampProc(HSTREAM, void* buffer, DWORD length, void* user) {
    auto* c = static_cast<Counter*>(user);
    auto* out = static_cast<int16_t*>(buffer);
    DWORD frames = length / 2;
    DWORD left = c->total - c->frames_given;
    DWORD n = frames < left ? frames : left;
    for (DWORD i = 0; i < n; ++i) out[i] = static_cast<int16_t>(c->frames_given + i);
    c->frames_given += n;
    return n * 2 | (c->frames_given == c->total ? BASS_STREAMPROC_END : 0);
}

TEST(Handles, StaleFreedAndForeignHandlesFailWithoutHarm) {
    EnsureNoSound();
    Counter counter{0, 100};
    HSTREAM a = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE, RampProc, &counter);
    ASSERT_NE(a, 0u);
    ASSERT_TRUE(BASS_StreamFree(a));
    HSTREAM b = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE, RampProc, &counter);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);  // a new object never takes a freed handle's value
    HSYNC sync = BASS_ChannelSetSync(b, BASS_SYNC_END, 0, [](HSYNC, DWORD, DWORD, void*) {}, nullptr);
    ASSERT_NE(sync, 0u);
    int16_t buf[8];
    // The calls run while the table is being filled, in the order written, and ok records whether
    // a call wrongly succeeded. The loop below only reports.
    struct Case {
        const char* what;
        bool ok;
    } cases[] = {
        {"free twice", BASS_StreamFree(a) != FALSE},
        {"data of freed", BASS_ChannelGetData(a, buf, sizeof buf) != static_cast<DWORD>(-1)},
        {"position of freed", BASS_ChannelGetPosition(a, BASS_POS_BYTE) != static_cast<QWORD>(-1)},
        {"sync handle as stream", BASS_StreamFree(sync) != FALSE},
        {"stream as effect", BASS_FXSetPriority(b, 1) != FALSE},
        {"garbage", BASS_ChannelIsActive(0xDEADBEEF) != BASS_ACTIVE_STOPPED || BASS_ErrorGetCode() != BASS_ERROR_HANDLE},
        {"zero", BASS_ChannelSetAttribute(0, BASS_ATTRIB_VOL, 1) != FALSE},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.ok) << c.what;
    }
    // The code is the one left by the table's last call, the one with handle 0; the loop makes no
    // library calls that could replace it.
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_TRUE(BASS_StreamFree(b));
    EXPECT_FALSE(BASS_ChannelRemoveSync(b, sync));  // the stream's syncs went with it
}

// A slot comes back only after every other slot was used, and then with a
// new generation: the old handle stays dead.
TEST(Handles, AReusedSlotGetsANewHandle) {
    EnsureNoSound();
    HSTREAM first = BASS_StreamCreate(100, 1, BASS_STREAM_DECODE, STREAMPROC_DUMMY, nullptr);
    ASSERT_TRUE(BASS_StreamFree(first));
    HSTREAM again = 0;
    // The low 16 bits of a handle are taken as its slot. There are at most 65536 such values, so
    // 70000 rounds are enough to come back to the first one, provided each stream that does not
    // match is freed again.
    for (int i = 0; i < 70000 && !again; ++i) {
        HSTREAM h = BASS_StreamCreate(100, 1, BASS_STREAM_DECODE, STREAMPROC_DUMMY, nullptr);
        ASSERT_NE(h, 0u);
        if ((h & 0xFFFF) == (first & 0xFFFF)) again = h;
        else BASS_StreamFree(h);
    }
    ASSERT_NE(again, 0u);
    EXPECT_NE(again, first);
    // Passes only if the call fails and leaves the handle error; the error code is looked at only
    // after a failure.
    EXPECT_FALSE(BASS_ChannelGetInfo(first, nullptr) || BASS_ErrorGetCode() != BASS_ERROR_HANDLE);
    BASS_CHANNELINFO info;
    EXPECT_TRUE(BASS_ChannelGetInfo(again, &info));
    BASS_StreamFree(again);
}

TEST(Handles, ErrorCodeIsPerThread) {
    EnsureNoSound();
    EXPECT_FALSE(BASS_StreamFree(12345));
    // Starts at a value other than BASS_OK, so the check below cannot pass unless the thread
    // really stored its own code.
    int other = -2;
    std::thread t([&] {
        BASS_GetVersion();
        other = BASS_ErrorGetCode();
    });
    t.join();
    EXPECT_EQ(other, BASS_OK);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST(UserStream, DeliversProcDataAsSixteenBitOrFloatAndEnds) {
    EnsureNoSound();
    Counter counter{0, 1000};
    HSTREAM s = BASS_StreamCreate(8000, 1, BASS_STREAM_DECODE, RampProc, &counter);
    std::vector<int16_t> got = DrainS16(s, 300);
    ASSERT_EQ(got.size(), 1000u);
    // The sample value equals its index, so this loop proves order and completeness at once.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
    EXPECT_EQ(BASS_ChannelIsActive(s), static_cast<DWORD>(BASS_ACTIVE_STOPPED));
    // A read past the end fails with -1 and the ended code, whereas a stalled stream returns 0.
    EXPECT_EQ(BASS_ChannelGetData(s, got.data(), 100), static_cast<DWORD>(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    // 1000 frames of 2 bytes; the failed read did not move the position.
    EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_BYTE), 2000u);
    // Restart from 0 and read as float this time.
    counter.frames_given = 0;
    ASSERT_TRUE(BASS_ChannelSetPosition(s, 0, BASS_POS_BYTE));
    float f[4];
    // The float request is a flag added to the byte length, so a 16-bit stream can be read as
    // floats. The 16 bytes hold 4 samples, and the ramp's fourth, 3, is scaled by 1 / 32768.
    ASSERT_EQ(BASS_ChannelGetData(s, f, sizeof f | BASS_DATA_FLOAT), sizeof f);
    EXPECT_FLOAT_EQ(f[3], 3 / 32768.0f);
    BASS_StreamFree(s);
}

TEST(PushStream, QueuesDataAndEndsWhenTold) {
    EnsureNoSound();
    HSTREAM s = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
    ASSERT_NE(s, 0u);
    float in[8] = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f, 0.4f, -0.4f};
    EXPECT_EQ(BASS_StreamPutData(s, in, 16), 16u);
    // The return value is the total now queued, not the size of this push: 16 bytes wait already,
    // so the second push reports 32.
    EXPECT_EQ(BASS_StreamPutData(s, in + 4, 16), 32u);
    float out[16] = {};
    EXPECT_EQ(BASS_ChannelGetData(s, out, sizeof out), 32u);  // only what was pushed
    EXPECT_EQ(std::memcmp(in, out, 32), 0);
    EXPECT_EQ(BASS_ChannelGetData(s, out, sizeof out), 0u);  // stalled, not ended
    EXPECT_EQ(BASS_ChannelIsActive(s), static_cast<DWORD>(BASS_ACTIVE_PLAYING));
    // The END bit is combined with the length. The 8 bytes, one stereo float frame, are still
    // delivered in full before the next read reports the end.
    BASS_StreamPutData(s, in, 8 | BASS_STREAMPROC_END);
    EXPECT_EQ(BASS_ChannelGetData(s, out, sizeof out), 8u);
    EXPECT_EQ(BASS_ChannelGetData(s, out, sizeof out), static_cast<DWORD>(-1));
    EXPECT_EQ(BASS_ChannelIsActive(s), static_cast<DWORD>(BASS_ACTIVE_STOPPED));
    // Data can be put only into a stream created with STREAMPROC_PUSH; this one has the dummy
    // procedure.
    EXPECT_EQ(BASS_StreamPutData(BASS_StreamCreate(100, 1, BASS_STREAM_DECODE, STREAMPROC_DUMMY, nullptr), in, 4),
              static_cast<DWORD>(-1));
    BASS_StreamFree(s);
}

// A device thread's push never grows the queue past its 3 s reserve: a queue
// whose read part is small but whose end reaches the reserve is compacted,
// and a block that would not fit is refused whole (nothing of it queued), so
// the order of what was queued is kept.
TEST(PushStream, ARealtimePushCompactsAndRefusesWhatDoesNotFit) {
    EnsureNoSound();
    HSTREAM s = BASS_StreamCreate(1000, 1, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);  // 3,000 frames of room
    ASSERT_NE(s, 0u);
    std::vector<int16_t> ramp(10000);
    // The values stay below 32768, so none wraps, and a gap or repeat in the queue shows in the
    // comparison at the end.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i);
    std::vector<int16_t> got;
    DWORD refusedCode = 0, refused = 0, queuedAfter = 0;
    // The push rules depend on the calling thread, so the sequence runs on a thread that marks
    // itself as realtime and clears the mark before it ends.
    std::thread device([&] {
        halvor_realtime_thread(TRUE);
        auto read = [&](size_t frames) {
            std::vector<int16_t> out(frames);
            DWORD n = BASS_ChannelGetData(s, out.data(), static_cast<DWORD>(frames * 2));
            // A failed read counts as no data. Otherwise -1 would be taken as a huge length and
            // the insert would run past the buffer.
            if (n == static_cast<DWORD>(-1)) n = 0;
            got.insert(got.end(), out.begin(), out.begin() + n / 2);
        };
        BASS_StreamPutData(s, ramp.data(), 2000 * 2);
        read(900);                                           // less than half read
        // 2000 - 900 = 1100 frames are unread. Appending 1250 would end at 2000 + 1250 = 3250,
        // past 3000, but once the read part is dropped 1100 + 1250 = 2350 fits.
        BASS_StreamPutData(s, ramp.data() + 2000, 1250 * 2);  // the end passes the reserve: compacted
        refused = BASS_StreamPutData(s, ramp.data() + 3250, 1000 * 2);  // 2,350 + 1,000 > 3,000
        // Must be read on this thread and before the next library call, since the error code is
        // kept per thread.
        refusedCode = static_cast<DWORD>(BASS_ErrorGetCode());
        read(3000);
        // Pushes the refused block again. The queue was just drained, so it fits now and the total
        // is its own 2000 bytes.
        queuedAfter = BASS_StreamPutData(s, ramp.data() + 3250, 1000 * 2);
        read(3000);
        halvor_realtime_thread(FALSE);
    });
    // Joining first makes the results written by the thread ready to read here.
    device.join();
    EXPECT_EQ(refused, static_cast<DWORD>(-1));
    EXPECT_EQ(refusedCode, static_cast<DWORD>(BASS_ERROR_MEM));
    EXPECT_EQ(queuedAfter, 2000u);
    // 900 + 2350 + 1000 frames. Any part of the refused push left in the queue would make this
    // larger.
    ASSERT_EQ(got.size(), 4250u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), ramp.begin())) << "the queue's order was broken";
    // A host's push still grows the queue as far as it needs.
    EXPECT_EQ(BASS_StreamPutData(s, ramp.data(), 10000 * 2), 20000u);
    BASS_StreamFree(s);
}

// One table over the three decoders: content, info, length, seeking, and the
// byte/second conversions in each stream's own format.
TEST(FileStreams, WavMp3AndFlacDecodeFromFileAndMemory) {
    EnsureNoSound();
    // The FLAC case needs the plugin loaded before its file is opened.
    ASSERT_NE(EnsureFlacPlugin(), 0u);
    TempDir dir;
    const DWORD rate = 44100;
    std::vector<int16_t> ramp = Ramp16(2, 30000);
    std::vector<int16_t> tone = ToS16(Sine(1000, rate, 2, 44100, 0.5f));
    ASSERT_TRUE(WriteWav16(dir.path + "a.wav", ramp, rate, 2));
    ASSERT_TRUE(WriteFlac16(dir.path + "a.flac", ramp, rate, 2));
    ASSERT_TRUE(WriteAiff16(dir.path + "a.aiff", ramp, rate, 2));
    ASSERT_TRUE(WriteMp3(dir.path + "a.mp3", tone, rate, 2));
    // The exact flag separates the lossless formats, which must return the ramp bit for bit, from
    // MP3, which is lossy and is judged by length and tone frequency.
    struct Case {
        std::string file;
        DWORD ctype;
        bool exact;
        size_t frames;
    } cases[] = {{"a.wav", 0x50001, true, 30000},
                 {"a.aiff", 0x10006, true, 30000},
                 {"a.flac", 0x10900, true, 30000},
                 {"a.mp3", 0x10005, false, 44100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = dir.path + c.file;
        std::vector<unsigned char> image = ReadFileBytes(path);
        for (bool mem : {false, true}) {
            // The memory stream reads from image, which stays alive and unchanged until the stream
            // is freed. It must give the same results without the prescan and async flags used for
            // the file.
            HSTREAM s = mem ? BASS_StreamCreateFile(TRUE, image.data(), 0, image.size(), BASS_STREAM_DECODE)
                            : BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0,
                                                    BASS_STREAM_DECODE | BASS_STREAM_PRESCAN | BASS_ASYNCFILE);
            ASSERT_NE(s, 0u) << BASS_ErrorGetCode();
            BASS_CHANNELINFO info;
            ASSERT_TRUE(BASS_ChannelGetInfo(s, &info));
            EXPECT_EQ(info.freq, rate);
            EXPECT_EQ(info.chans, 2u);
            EXPECT_EQ(info.ctype, c.ctype);
            // A frame is two 16-bit channels, 4 bytes, so 30000 frames make 120000 bytes.
            EXPECT_EQ(BASS_ChannelGetLength(s, BASS_POS_BYTE), c.frames * 4);
            EXPECT_DOUBLE_EQ(BASS_ChannelBytes2Seconds(s, rate * 4), 1.0);
            EXPECT_EQ(BASS_ChannelSeconds2Bytes(s, 0.5), rate / 2 * 4);
            std::vector<int16_t> got = DrainS16(s, 10000);
            ASSERT_EQ(got.size(), c.frames * 2);
            if (c.exact) {
                EXPECT_EQ(got, ramp);
                // Seeks back after the stream was drained. Byte 4000 is frame 1000, whose
                // interleaved samples are at indexes 2000 and 2001 of the ramp.
                ASSERT_TRUE(BASS_ChannelSetPosition(s, 1000 * 4, BASS_POS_BYTE));
                int16_t frame[2];
                ASSERT_EQ(BASS_ChannelGetData(s, frame, 4), 4u);
                EXPECT_EQ(frame[0], ramp[2000]);
                EXPECT_EQ(frame[1], ramp[2001]);
            } else {
                std::vector<float> mono;
                // Takes every second sample, which is one channel, and leaves out 2000 frames at
                // each end, so the edges of the encoded tone do not disturb the fit.
                for (size_t i = 4000; i < got.size() - 4000; i += 2) mono.push_back(got[i] / 32768.0f);
                EXPECT_NEAR(FitFrequency(mono, rate, 1000), 1000.0, 0.05);
            }
            BASS_StreamFree(s);
        }
    }
}

TEST(Fft, MagnitudesAndBytesConsumedFollowTheHeaderContract) {
    EnsureNoSound();
    TempDir dir;
    // 64 cycles per 4096 frames: exactly bin 64.
    const double hz = 64.0 * 44100 / 4096;
    // 7096 frames in all: the first request takes 4096 and leaves 3000, so the second one runs
    // short.
    std::vector<int16_t> mono = ToS16(Sine(hz, 44100, 1, 4096 + 3000, 1.0f));
    // Halving first makes room for the offset: the peak is about 16383 + 1000, well inside 16
    // bits.
    for (auto& v : mono) v = static_cast<int16_t>(v / 2 + 1000);  // half scale plus DC
    ASSERT_TRUE(WriteWav16(dir.path + "t.wav", mono, 44100, 1));
    HSTREAM s = BASS_StreamCreateFile(FALSE, (dir.path + "t.wav").c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(s, 0u);
    float mag[2048];
    DWORD flags = BASS_DATA_FFT4096 | BASS_DATA_FFT_NOWINDOW | BASS_DATA_FFT_REMOVEDC;
    EXPECT_EQ(flags, 0x80000064u);
    // The result counts the sample bytes consumed, 4096 mono frames of 2 bytes, not the bytes
    // written to mag. Here 2048 floats also happen to be 8192 bytes; the 6000 of the short request
    // below tells the two apart.
    ASSERT_EQ(BASS_ChannelGetData(s, mag, flags), 8192u);
    EXPECT_NEAR(mag[64], 0.5, 0.001);
    EXPECT_LT(mag[0], 1e-4);  // the DC was removed
    // With a whole number of cycles in the block the tone does not leak into other bins, even
    // without a window.
    EXPECT_LT(mag[100], 1e-3);
    // The rest: 3000 frames, so fewer than 8192 bytes, zeros beyond.
    EXPECT_EQ(BASS_ChannelGetData(s, mag, flags), 6000u);
    EXPECT_EQ(BASS_ChannelGetData(s, mag, flags), static_cast<DWORD>(-1));
    BASS_StreamFree(s);
}

// An endless float sine of `bin` cycles per 4096 frames, so every FFT4096
// request of it sees the same spectrum.
DWORD WINAPI BinSineProc(HSTREAM, void* buffer, DWORD length, void* user) {
    auto* bin = static_cast<int*>(user);
    auto* out = static_cast<float*>(buffer);
    // Carries the phase from one call to the next. It is kept per thread, so streams read at the
    // same time on different threads do not disturb each other, as long as a thread reads just one
    // such stream. The start phase does not matter, because only magnitudes are checked.
    static thread_local uint64_t at = 0;
    for (DWORD i = 0; i < length / 4; ++i, ++at)
        out[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * *bin * static_cast<double>(at % 4096) / 4096));
    return length;
}

// The transform runs outside the core lock on a plan lent to one request:
// threads taking spectra at once must each get their own channel's.
TEST(Fft, ConcurrentRequestsEachGetTheirOwnChannelsSpectrum) {
    EnsureNoSound();
    int bins[3] = {64, 100, 300};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The reference leads to an element of bins, not to a loop copy, so the pointer given to the
    // stream stays valid until the threads are joined.
    for (int& bin : bins)
        threads.emplace_back([&bin, &wrong] {
            HSTREAM s = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, BinSineProc, &bin);
            float mag[2048];
            // If the stream could not be created, the loop is skipped and the failure is counted
            // once below.
            for (int r = 0; r < 200 && s; ++r) {
                if (BASS_ChannelGetData(s, mag, BASS_DATA_FFT4096 | BASS_DATA_FFT_NOWINDOW) != 4096u * 4) {
                    ++wrong;
                    continue;
                }
                const int peak = static_cast<int>(std::max_element(mag, mag + 2048) - mag);
                // The highest bin must be this thread's own and have the sine's amplitude of 0.5;
                // a mixed-up spectrum would fail one or the other.
                if (peak != bin || std::fabs(mag[peak] - 0.5f) > 0.001f) ++wrong;
            }
            if (!s) ++wrong;
            BASS_StreamFree(s);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Level, PeakOfTheNextTwentyMillisecondsOfADecodingStream) {
    EnsureNoSound();
    // At 1000 Hz, 20 ms are 20 frames. The 40 frames pushed are therefore two level windows, and
    // the second keeps the zeros the vector starts with.
    HSTREAM s = BASS_StreamCreate(1000, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
    std::vector<float> data(2 * 40);
    for (int i = 0; i < 20; ++i) {
        data[2 * i] = 0.25f;
        data[2 * i + 1] = -0.5f;
    }
    BASS_StreamPutData(s, data.data(), static_cast<DWORD>(data.size() * 4));
    // Peaks are absolute values: 0.25 * 32768 = 8192 on the left in the low word, 0.5 * 32768 =
    // 16384 on the right in the high word. On a decoding stream the request consumes the data it
    // measures, so the next call sees the silent half.
    EXPECT_EQ(BASS_ChannelGetLevel(s), (16384u << 16) | 8192u);
    EXPECT_EQ(BASS_ChannelGetLevel(s), 0u);  // the next 20 ms are silent
    BASS_StreamFree(s);
}

TEST(Attributes, StoredClampedAndReportedPerChannel) {
    EnsureNoSound();
    HSTREAM s = BASS_StreamCreate(22050, 1, BASS_STREAM_DECODE, STREAMPROC_DUMMY, nullptr);
    float v = 0;
    ASSERT_TRUE(BASS_ChannelGetAttribute(s, BASS_ATTRIB_FREQ, &v));
    EXPECT_EQ(v, 22050);
    // Pan has the range -1 to 1. A value outside it is accepted and clamped, whereas the NaN
    // volume below is refused.
    ASSERT_TRUE(BASS_ChannelSetAttribute(s, BASS_ATTRIB_PAN, 3));
    BASS_ChannelGetAttribute(s, BASS_ATTRIB_PAN, &v);
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(BASS_ChannelSetAttribute(s, BASS_ATTRIB_VOL, 0.25f));
    BASS_ChannelGetAttribute(s, BASS_ATTRIB_VOL, &v);
    EXPECT_EQ(v, 0.25f);
    EXPECT_FALSE(BASS_ChannelSetAttribute(s, BASS_ATTRIB_VOL, NAN));
    // The return value is the channel's flags after the change, so the loop bit must show in it.
    EXPECT_EQ(BASS_ChannelFlags(s, BASS_SAMPLE_LOOP, BASS_SAMPLE_LOOP) & BASS_SAMPLE_LOOP, BASS_SAMPLE_LOOP);
    EXPECT_EQ(BASS_ChannelFlags(s, BASS_SAMPLE_FLOAT, BASS_SAMPLE_FLOAT) & BASS_SAMPLE_FLOAT, 0u);  // fixed at creation
    // A decoding channel is read by its owner and can't be played on a device.
    EXPECT_FALSE(BASS_ChannelPlay(s, FALSE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DECODE);
    BASS_StreamFree(s);
}

TEST(Devices, DecodingOnlyOnTheNoSoundDevice) {
    EnsureNoSound();
    // Without the decode flag the stream would have to play, which this device can't do, so no
    // handle is given.
    EXPECT_EQ(BASS_StreamCreate(44100, 2, 0, STREAMPROC_PUSH, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOPLAY);
    // Device 1 fails because it was not initialised, device 9 because there is no such device; the
    // two codes must differ.
    EXPECT_FALSE(BASS_SetDevice(1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
    EXPECT_FALSE(BASS_SetDevice(9));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    // The failed switches must leave the current device as it was.
    EXPECT_EQ(BASS_GetDevice(), 0u);
}

}  // namespace
