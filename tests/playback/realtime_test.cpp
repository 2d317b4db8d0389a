// The real-time note stream through the engine's exports onto the null
// output, whose capture file (KESTRUNE_NULL_OUTPUT_WAV) is checked: one
// note-off releases every note, a drum stream plays the drum kits, the stream
// follows the default fonts and outlives KE_Stop, and note calls without a
// stream are refused.
#include "kestrune.h"

#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/device_state.h"
#include "midi_fixture.h"
#include "null_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Hann-windowed DFT magnitude at `hz` over `count` samples from `from`,
// normalised so that a full-scale sine reads about 0.5.
double ToneLevel(const std::vector<float>& x, size_t from, size_t count, double hz) {
    double re = 0, im = 0;
    const double w = 2 * M_PI * hz / kRate;
    for (size_t i = 0; i < count && from + i < x.size(); ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(count));
        re += hann * x[from + i] * std::cos(w * double(i));
        im += hann * x[from + i] * std::sin(w * double(i));
    }
    return std::sqrt(re * re + im * im) / double(count);
}

// The share of the signal's energy in its first difference: near 0 for a
// low tone, large for cymbals and noise.
double Brightness(const std::vector<float>& x, size_t from, size_t count) {
    double energy = 0, diff = 0;
    for (size_t i = from + 1; i < from + count && i < x.size(); ++i) {
        energy += double(x[i]) * x[i];
        diff += double(x[i] - x[i - 1]) * (x[i] - x[i - 1]);
    }
    return energy > 0 ? diff / energy : 0;
}

double MidiHz(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

class RealTime : public NullOutputPlay {
protected:
    RealTime() {
        withFont = false;
        speed = "10";  // seconds of notes are cheap; a slower clock leaves the device more slack on a busy machine
    }
    // Sounds `key`, lets it sound `seconds`, releases it and returns the
    // capture from the note-on's mix position.
    std::vector<float> PlayNote(int key, double seconds) {
        const size_t mark = CapturedFrames(capture);
        EXPECT_EQ(KE_RealTimeMIDINoteOn(key), 0u);
        EXPECT_TRUE(WaitFrames(size_t(seconds * kRate)));
        EXPECT_EQ(KE_RealTimeMIDINoteOff(key), 0u);
        EXPECT_TRUE(WaitFrames(size_t(0.5 * kRate)));
        const std::vector<float> x = CapturedMono(capture);
        return std::vector<float>(x.begin() + long(std::min(mark, x.size())), x.end());
    }
};

}  // namespace

TEST_F(RealTime, OneNoteOffReleasesEveryNoteWhicheverKeyItNames) {
    SetFont();
    ASSERT_EQ(KE_CreateRealTimeMIDIStream(0), 0u);
    const size_t mark = CapturedFrames(capture);
    ASSERT_EQ(KE_RealTimeMIDINoteOn(60), 0u);
    ASSERT_EQ(KE_RealTimeMIDINoteOn(64), 0u);
    ASSERT_TRUE(WaitFrames(Seconds(0.6)));
    const size_t off = CapturedFrames(capture);
    ASSERT_EQ(KE_RealTimeMIDINoteOff(72), 0u) << "a key that does not sound";
    ASSERT_TRUE(WaitFrames(Seconds(1.2)));
    const std::vector<float> x = CapturedMono(capture);
    const long onset = Onset(x, mark, 0.005);
    ASSERT_GE(onset, 0) << "the notes never sounded";
    for (int key : {60, 64}) {
        SCOPED_TRACE("key " + std::to_string(key));
        const double held = ToneLevel(x, size_t(onset) + Seconds(0.1), Seconds(0.3), MidiHz(key));
        const double released = ToneLevel(x, off + Seconds(0.7), Seconds(0.3), MidiHz(key));
        EXPECT_GT(held, 5e-4) << "both notes sound together";
        EXPECT_LT(released, held / 30) << "the note-off released it";
    }
    EXPECT_LT(Rms(x, off + Seconds(0.9), Seconds(0.2)), 2e-4) << "silence after the release";
}

// Channel 0 of a drum stream plays bank 128: key 42 is the closed hi-hat
// (bright noise), not the piano's F#2 (a 92 Hz tone).
TEST_F(RealTime, ADrumStreamPlaysTheDrumKitOnChannelZero) {
    SetFont();
    struct Case {
        uint32_t drums;
        bool bright;
    } cases[] = {{0, false}, {1, true}, {0x101, true} /* only the low byte is read */, {0x100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("drums argument " + std::to_string(c.drums));
        ASSERT_EQ(KE_CreateRealTimeMIDIStream(c.drums), 0u);
        const std::vector<float> x = PlayNote(42, 0.3);
        const long onset = Onset(x, 0, 0.005);
        ASSERT_GE(onset, 0) << "the note never sounded";
        const double brightness = Brightness(x, size_t(onset), Seconds(0.1));
        if (c.bright)
            EXPECT_GT(brightness, 0.2);
        else
            EXPECT_LT(brightness, 0.02);
    }
}

// The stream made before any default font is silent, takes the fonts that
// KE_SetDefaultFont sets, and keeps sounding across KE_Stop.
TEST_F(RealTime, TheStreamFollowsTheDefaultFontAndOutlivesStop) {
    ASSERT_EQ(KE_CreateRealTimeMIDIStream(0), 0u);
    std::vector<float> x = PlayNote(69, 0.3);
    EXPECT_LT(Rms(x, 0, x.size()), 1e-4) << "no fonts yet";
    SetFont();
    EXPECT_EQ(KE_Stop(), 0u);
    x = PlayNote(69, 0.3);
    const long onset = Onset(x, 0, 0.005);
    ASSERT_GE(onset, 0) << "the default font does not sound";
    EXPECT_NEAR(PeakFrequency(x, size_t(onset) + Seconds(0.05), 8192, 300, 600), 440.0, 6.0);
}

TEST_F(RealTime, NoteCallsWithoutAStreamAreRefused) {
    SetFont();
    EXPECT_EQ(KE_RealTimeMIDINoteOn(60), 1u);
    EXPECT_EQ(KE_RealTimeMIDINoteOff(60), 1u);
    ASSERT_EQ(KE_CreateRealTimeMIDIStream(0), 0u);
    const DWORD first = g.realTimeMidiStream;
    ASSERT_EQ(KE_CreateRealTimeMIDIStream(0), 0u);
    const DWORD second = g.realTimeMidiStream;
    BASS_CHANNELINFO info{};
    EXPECT_FALSE(BASS_ChannelGetInfo(first, &info)) << "a second create frees the first stream";
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(second), gDevices.outputMixer.load());
    struct Case {
        int32_t note;
        uint32_t result;
    } notes[] = {{60, 0}, {0, 0}, {127, 0}, {0x13C, 0} /* low byte 60 */, {200, 1} /* no such key */};
    for (const Case& c : notes) EXPECT_EQ(KE_RealTimeMIDINoteOn(c.note), c.result) << "note " << c.note;
    EXPECT_EQ(KE_RealTimeMIDINoteOff(0), 0u);
    EXPECT_EQ(KE_FreeRealTimeMIDIStream(), 0u);
    EXPECT_EQ(g.realTimeMidiStream, 0u);
    EXPECT_EQ(KE_RealTimeMIDINoteOn(60), 1u);
    EXPECT_EQ(KE_RealTimeMIDINoteOff(60), 1u);
    EXPECT_EQ(KE_FreeRealTimeMIDIStream(), 0u) << "freeing no stream";
}

// An output of another format makes the output mixer anew: the stream joins
// the new one.  Tear-down frees it, so no handle is left for the next engine.
TEST_F(RealTime, TheStreamJoinsAMixerMadeAnewAndGoesAtTearDown) {
    ASSERT_EQ(KE_CreateRealTimeMIDIStream(0), 0u);
    const DWORD stream = g.realTimeMidiStream;
    setenv("KESTRUNE_WASAPI_FORMAT", "48000x2", 1);
    int32_t out = 0x10000, outCh = -1, in = -1, inCh = -1;
    KE_SetIODevice(&out, &outCh, &in, &inCh);
    unsetenv("KESTRUNE_WASAPI_FORMAT");
    if (out != 0x10000) GTEST_SKIP() << "no virtual endpoint";
    BASS_CHANNELINFO info{};
    ASSERT_TRUE(BASS_ChannelGetInfo(gDevices.outputMixer, &info));
    EXPECT_EQ(info.freq, 48000u) << "a mixer at the endpoint's rate";
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(stream), gDevices.outputMixer.load());
    EXPECT_EQ(KE_DestroyObjects(), 0u);
    EXPECT_EQ(g.realTimeMidiStream, 0u);
}
