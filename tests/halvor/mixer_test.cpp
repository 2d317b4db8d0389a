// Mixers: resampling quality, sources joining and leaving between blocks,
// matrices, volume and pan, end behaviour, nesting.
#include "fixtures.h"
#include "quamber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Feeds mixers with push streams of known float samples and compares what is pulled out with
// worked values. Each source is filled and usually marked as ended by the push helper, then
// attached to a decoding mixer. Nothing plays in real time: the sources advance only as the test
// reads from the mixer. Sources are attached without ramp-in, so their first samples already have
// full level and can be compared directly. The mixers are freed before the sources they draw from.
HSTREAM PushFloat(DWORD rate, DWORD chans, const std::vector<float>& data, bool end = true) {
    HSTREAM s = BASS_StreamCreate(rate, chans, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
    BASS_StreamPutData(s, data.data(), static_cast<DWORD>(data.size() * 4) | (end ? BASS_STREAMPROC_END : 0));
    return s;
}

// Makes a single read, so the size of the result is part of the answer: a short read gives a
// shorter vector and a failed one, which returns -1, gives an empty vector. Callers check the size
// before they index.
std::vector<float> ReadFloat(HSTREAM h, DWORD frames, DWORD chans) {
    std::vector<float> out(static_cast<size_t>(frames) * chans);
    DWORD n = BASS_ChannelGetData(h, out.data(), static_cast<DWORD>(out.size() * 4));
    out.resize(n == static_cast<DWORD>(-1) ? 0 : n / 4);
    return out;
}

TEST(Resampling, SineAt48kThrough44k1KeepsItsFrequencyAndIsClean) {
    EnsureNoSound();
    const double hz = 997;
    // Two seconds of input, 96000 samples at 48000 Hz, must come out as 96000 * 44100 / 48000 =
    // 88200 samples.
    HSTREAM src = PushFloat(48000, 1, Sine(hz, 48000, 1, 48000 * 2, 0.5f));
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, BASS_MIXER_CHAN_NORAMPIN));
    std::vector<float> out = DrainFloat(mixer, 4096 * 4);
    ASSERT_NEAR(static_cast<double>(out.size()), 88200, 64);  // every input sample came out
    // The first and last 4096 samples are left out, so the start and end of the signal do not
    // count against the steady tone in the fit or the noise figure.
    std::vector<float> middle(out.begin() + 4096, out.end() - 4096);
    EXPECT_NEAR(FitFrequency(middle, 44100, hz), hz, 0.01);
    EXPECT_LT(ThdPlusNoiseDb(middle, 44100, hz), -90.0);
    BASS_StreamFree(mixer);
    BASS_StreamFree(src);
}

TEST(Sources, JoinAndLeaveAtTheNextBlockToTheSample) {
    EnsureNoSound();
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    // The levels are powers of two, so they and their sum 0.125 + 0.25 = 0.375 are exact in float
    // and can be compared with EXPECT_EQ.
    HSTREAM a = PushFloat(44100, 1, std::vector<float>(10000, 0.125f));
    HSTREAM b = PushFloat(44100, 1, std::vector<float>(10000, 0.25f));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a, BASS_MIXER_CHAN_NORAMPIN));
    std::vector<float> first = ReadFloat(mixer, 777, 1);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, b, BASS_MIXER_CHAN_NORAMPIN));
    std::vector<float> second = ReadFloat(mixer, 501, 1);
    ASSERT_TRUE(BASS_Mixer_ChannelRemove(a));
    // The first removal detached the source, so a second one has nothing to remove and must report
    // failure.
    EXPECT_FALSE(BASS_Mixer_ChannelRemove(a));
    std::vector<float> third = ReadFloat(mixer, 100, 1);
    ASSERT_EQ(first.size(), 777u);
    ASSERT_EQ(second.size(), 501u);
    ASSERT_EQ(third.size(), 100u);
    EXPECT_EQ(first.back(), 0.125f);
    // The very first sample after the join holds the full sum, which shows that the new source
    // starts on the block boundary with no ramp.
    EXPECT_EQ(second.front(), 0.375f);
    EXPECT_EQ(second.back(), 0.375f);
    EXPECT_EQ(third.front(), 0.25f);
    // The removed source kept its place: it resumes where the mixer left it.
    EXPECT_EQ(BASS_ChannelGetPosition(a, BASS_POS_BYTE), (777u + 501u) * 4);
    BASS_StreamFree(mixer);
    BASS_StreamFree(a);
    BASS_StreamFree(b);
}

TEST(Sources, MatricesVolumeAndPan) {
    EnsureNoSound();
    // One constant frame goes in and one frame is expected out. Stereo to mono averages: (0.5 -
    // 0.25) / 2 = 0.125. A pan of 0.5 on a stereo source scales the left side by 1 - 0.5, giving
    // 0.25, and leaves the right side alone.
    struct Case {
        const char* what;
        DWORD src_chans, mix_chans;
        std::vector<float> frame;
        float vol, pan;
        std::vector<float> expect;
    } cases[] = {
        {"mono to stereo", 1, 2, {0.5f}, 1, 0, {0.5f, 0.5f}},
        {"stereo to mono", 2, 1, {0.5f, -0.25f}, 1, 0, {0.125f}},
        {"mono panned left", 1, 2, {0.5f}, 1, -1, {0.5f, 0.0f}},
        {"stereo balance right half", 2, 2, {0.5f, 0.5f}, 1, 0.5f, {0.25f, 0.5f}},
        {"volume", 2, 2, {0.5f, -0.5f}, 0.5f, 0, {0.25f, -0.25f}},
        {"stereo to four", 2, 4, {0.5f, -0.5f}, 1, 0, {0.5f, -0.5f, 0.5f, -0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> data;
        for (int i = 0; i < 100; ++i) data.insert(data.end(), c.frame.begin(), c.frame.end());
        HSTREAM src = PushFloat(44100, c.src_chans, data);
        BASS_ChannelSetAttribute(src, BASS_ATTRIB_VOL, c.vol);
        BASS_ChannelSetAttribute(src, BASS_ATTRIB_PAN, c.pan);
        HSTREAM mixer = BASS_Mixer_StreamCreate(44100, c.mix_chans, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        // The downmix flag is needed by the stereo to mono case, where the source has more
        // channels than the mixer; the other cases pass it as well.
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, src, BASS_MIXER_CHAN_NORAMPIN | BASS_MIXER_CHAN_DOWNMIX));
        std::vector<float> out = ReadFloat(mixer, 10, c.mix_chans);
        ASSERT_EQ(out.size(), 10u * c.mix_chans);
        // Looks at frame 5 of the 10 read, away from the block's edges. Samples are interleaved,
        // so channel ch of that frame is at 5 * mix_chans + ch.
        for (DWORD ch = 0; ch < c.mix_chans; ++ch) EXPECT_FLOAT_EQ(out[5 * c.mix_chans + ch], c.expect[ch]) << ch;
        BASS_StreamFree(mixer);
        BASS_StreamFree(src);
    }
}

// How a mixer behaves once its sources have ended, by flags; the engine's
// loops rely on these (read until 0 bytes, or until the mixer stops).
TEST(EndOfSources, ByMixerFlags) {
    EnsureNoSound();
    struct Case {
        const char* what;
        DWORD flags;
        DWORD second_read;  // bytes of the read after the source's end
        DWORD state;
    } cases[] = {
        {"plain: stalls", 0, 0, BASS_ACTIVE_PLAYING},
        {"end: ends", BASS_MIXER_END, static_cast<DWORD>(-1), BASS_ACTIVE_STOPPED},
        {"nonstop: silence", BASS_MIXER_NONSTOP, 4000, BASS_ACTIVE_PLAYING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | c.flags);
        // With 1500 frames and reads of 1000, the source ends in the middle of the second read:
        // 500 frames are left, 2000 bytes. A nonstop mixer fills the rest and returns 4000.
        HSTREAM src = PushFloat(44100, 1, std::vector<float>(1500, 0.5f));
        int ended = 0;
        // The lambda captures nothing, so it converts to a plain callback, and the count travels
        // through the user pointer. The counter must live until the mixer is freed at the end of
        // the loop body.
        BASS_ChannelSetSync(mixer, BASS_SYNC_END, 0, [](HSYNC, DWORD, DWORD, void* u) { ++*static_cast<int*>(u); },
                            &ended);
        BASS_Mixer_StreamAddChannel(mixer, src, BASS_MIXER_CHAN_NORAMPIN);
        std::vector<float> buf(1000);
        EXPECT_EQ(BASS_ChannelGetData(mixer, buf.data(), 4000), 4000u);
        EXPECT_EQ(BASS_ChannelGetData(mixer, buf.data(), 4000), (c.flags & BASS_MIXER_NONSTOP) ? 4000u : 2000u);
        // Index 499 of the second read is sample 1000 + 499 = 1499, the source's last one.
        EXPECT_EQ(buf[499], (c.flags & BASS_MIXER_NONSTOP) ? 0.5f : 0.5f);
        EXPECT_EQ(BASS_ChannelGetData(mixer, buf.data(), 4000), c.second_read);
        EXPECT_EQ(BASS_ChannelIsActive(mixer), c.state);
        // The end sync fires once for the mixer that ends; a stalled or nonstop mixer must not
        // fire it.
        EXPECT_EQ(ended, c.state == BASS_ACTIVE_STOPPED ? 1 : 0);
        EXPECT_EQ(BASS_Mixer_ChannelGetMixer(src), mixer);  // an ended source stays attached
        BASS_StreamFree(mixer);
        BASS_StreamFree(src);
    }
}

TEST(Output, SixteenBitClipsAndMixersNest) {
    EnsureNoSound();
    // Without the float flag this outer mixer gives 16-bit samples, while the nested one stays
    // float. The path is a into track, then track and b into out.
    HSTREAM out = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE);
    HSTREAM track = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    HSTREAM a = PushFloat(44100, 2, std::vector<float>(2000, 0.75f));
    HSTREAM b = PushFloat(44100, 2, std::vector<float>(2000, 0.75f));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(track, a, BASS_MIXER_CHAN_NORAMPIN));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(out, track, BASS_MIXER_CHAN_NORAMPIN));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(out, b, BASS_MIXER_CHAN_NORAMPIN));
    // A mixer may not be its own source.
    EXPECT_FALSE(BASS_Mixer_StreamAddChannel(out, out, 0));
    int16_t pcm[2 * 100];
    ASSERT_EQ(BASS_ChannelGetData(out, pcm, sizeof pcm), sizeof pcm);
    // The two sources add up to 0.75 + 0.75 = 1.5, which must saturate at 32767 and not wrap to a
    // negative value.
    EXPECT_EQ(pcm[50], 32767);
    float level_check = 0;
    BASS_ChannelGetAttribute(track, BASS_ATTRIB_VOL, &level_check);
    // 0.75 * 32768 = 24576 for both channels, packed with the right one in the high word and the
    // left one in the low word.
    EXPECT_EQ(BASS_ChannelGetLevel(track), (24576u << 16) | 24576u);  // what it gave the mixer last
    BASS_StreamFree(out);
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(track), 0u);  // freeing a mixer lets its sources go
    BASS_StreamFree(track);
    BASS_StreamFree(a);
    BASS_StreamFree(b);
}

}  // namespace
