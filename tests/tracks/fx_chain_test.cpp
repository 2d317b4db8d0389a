// Track effect chains and the render slot: priorities as effects are added,
// moved and re-spaced, parameters reaching the run-time's effects, the
// refusals, and rendering a bar range through the render slot into clips.
#include "kestrune.h"

#include "core/module_state.h"
#include "export/export_state.h"
#include "tracks/fx_chain.h"
#include "tracks/fx_slot.h"
#include "tracks/track_model.h"
#include "../playback/model_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <dlfcn.h>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

constexpr uint32_t kBytesPerTick = 735;  // stereo 16-bit at 3.2 s a bar of 768 ticks

// The stereo source file: `frames` of a 440 Hz sine at half scale.
void WriteStereoSource(uint32_t frames) {
    std::vector<uint8_t> f(44);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    std::memcpy(&f[0], "RIFF", 4);
    put32(4, frames * 4 + 36);
    std::memcpy(&f[8], "WAVEfmt ", 8);
    put32(16, 16);
    const uint8_t fmt[] = {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0};
    std::memcpy(&f[20], fmt, 16);
    std::memcpy(&f[36], "data", 4);
    put32(40, frames * 4);
    for (uint32_t i = 0; i < frames; ++i) {
        const auto v = int16_t(16000 * std::sin(2 * M_PI * 440 * i / 44100.0));
        for (int c = 0; c < 2; ++c) f.insert(f.end(), {uint8_t(v), uint8_t(uint16_t(v) >> 8)});
    }
    std::ofstream(g.stereoSourceFile, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), long(f.size()));
}

uint32_t StereoDataBytes() {
    std::ifstream in(g.stereoSourceFile, std::ios::binary);
    uint8_t h[44] = {};
    in.read(reinterpret_cast<char*>(h), 44);
    return h[40] | h[41] << 8 | h[42] << 16 | uint32_t(h[43]) << 24;
}

std::vector<AudioClip> Clips(int track) {
    std::vector<AudioClip> out;
    for (AudioClip* c = audioTracks[size_t(track)]->clips; c; c = c->next) out.push_back(*c);
    return out;
}

class FxChain : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        ASSERT_TRUE(LoadRuntimeLibrary(RuntimeLibrary::TempoFx));
        FillEffectTypeTable();
    }
    // A clip of the stereo source at `tick`, `ticks` long, from source byte `from`.
    void AddClip(int track, uint32_t tick, uint32_t ticks, uint32_t from = 0) {
        auto* c = new AudioClip{1, tick, tick + ticks, from, from + ticks * kBytesPerTick, nullptr};
        AudioClip** link = &audioTracks[size_t(track)]->clips;
        while (*link) link = &(*link)->next;
        *link = c;
    }
    std::vector<int32_t> Priorities() {
        std::vector<int32_t> p;
        for (FxSlot* s : audioTracks[0]->fxChain) p.push_back(s->priority);
        return p;
    }
};

TEST_F(FxChain, PrioritiesOfAddingMovingAndRespacing) {
    WriteStereoSource(44100);
    AddClip(0, 0, 240);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(KE_AudioAddFx(0, 7, nullptr, 0, 0), 0u);
    EXPECT_EQ(Priorities(), (std::vector<int32_t>{1073741823, 536870911, 268435455, 134217727}));

    struct Case {
        std::vector<int32_t> before;
        int from, to;
        std::vector<int32_t> after;
    };
    const Case cases[] = {
        // the last of two goes first: between the top and the old first
        {{1073741823, 536870911}, 1, 0, {1610612735, 1073741823}},
        // neighbours 1 apart: the upper ones are re-spaced upward, recursively
        {{20, 11, 10, 9}, 0, 2, {1073741829, 11, 10, 9}},
        // no room above the top: the lower neighbours move down
        {{0x7FFFFFFF, 0x7FFFFFFE, 5}, 2, 0, {0x7FFFFFFF, 0x7FFFFFFE, 1073741823}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        while (!audioTracks[0]->fxChain.empty()) KE_AudioMoveFx(0, 0, -1);
        for (int32_t p : c.before) {
            ASSERT_EQ(KE_AudioAddFx(0, 7, nullptr, 0, 0), 0u);
            audioTracks[0]->fxChain.back()->priority = p;
        }
        // every effect applied, so that re-spacing must reach the run-time too
        const float eq[] = {1000, 12, 3};
        for (size_t i = 0; i < c.before.size(); ++i) {
            ASSERT_EQ(KE_AudioSetFxParam(0, int32_t(i), eq, 3), 0u);
            BASS_FXSetPriority(audioTracks[0]->fxChain[i]->handle, c.before[i]);
        }
        FxSlot* moved = audioTracks[0]->fxChain[size_t(c.from)];
        ASSERT_EQ(KE_AudioMoveFx(0, c.from, c.to), 0u);
        EXPECT_EQ(audioTracks[0]->fxChain[size_t(c.to)], moved);
        EXPECT_EQ(Priorities(), c.after);
        // the run-time processes in the chain's order
        const std::vector<uint32_t> order = RuntimeFxOrder(audioTracks[0]->mixer);
        ASSERT_EQ(order.size(), c.before.size());
        for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], audioTracks[0]->fxChain[i]->handle) << i;
    }
}

TEST_F(FxChain, ParametersRefusalsAndTheRenderSlot) {
    EXPECT_EQ(KE_AudioAddFx(0, 0, nullptr, 0, 0), 1u) << "a track without clips cannot be built";
    WriteStereoSource(44100);
    AddClip(0, 0, 240);
    EXPECT_EQ(KE_AudioAddFx(3, 0, nullptr, 0, 0), 1u) << "no track 3";
    EXPECT_EQ(KE_AudioAddFx(0, 0x10000, nullptr, 0, 0), 1u) << "a plug-in effect without a plug-in host is refused";
    EXPECT_EQ(KE_AudioAddFx(0, 0x100, nullptr, 0, 0), 1u) << "pitch only in the render slot";
    ASSERT_EQ(KE_AudioAddFx(0, 0, nullptr, 0, 0), 0u);   // echo
    ASSERT_EQ(KE_AudioAddFx(0, 12, nullptr, 0, 0), 0u);  // above 8: kept, does nothing
    AudioTrack* t = audioTracks[0];
    EXPECT_EQ(t->fxChain[0]->handle, 0u) << "nothing applied before parameters";

    const float echo[] = {30, 20, 120, 240};
    EXPECT_EQ(KE_AudioSetFxParam(0, 0, echo, 4), 0u);
    ASSERT_NE(t->fxChain[0]->handle, 0u);
    BASS_DX8_ECHO record{};
    ASSERT_TRUE(BASS_FXGetParameters(t->fxChain[0]->handle, &record));
    EXPECT_EQ(record.fWetDryMix, 30.0f);
    EXPECT_EQ(record.fRightDelay, 240.0f);
    const float fewer[] = {70};  // a short array sets only its own floats
    EXPECT_EQ(KE_AudioSetFxParam(0, 0, fewer, 1), 0u);
    ASSERT_TRUE(BASS_FXGetParameters(t->fxChain[0]->handle, &record));
    EXPECT_EQ(record.fWetDryMix, 70.0f);
    EXPECT_EQ(record.fFeedback, 20.0f);
    const float bad[] = {NAN, 20, 120, 240};
    EXPECT_EQ(KE_AudioSetFxParam(0, 0, bad, 4), 1u);
    EXPECT_NE(LogMessage("Set fx 0 param err = 20.\n"), "") << "illegal parameter, logged";
    EXPECT_EQ(KE_AudioSetFxParam(0, 1, echo, 4), 0u) << "index 12 is ignored";
    EXPECT_EQ(t->fxChain[1]->handle, 0u);
    EXPECT_EQ(KE_AudioSetFxParam(0, 2, echo, 4), 1u) << "no effect at position 2";
    EXPECT_EQ(KE_AudioSetFxParam(0, -1, echo, 4), 1u) << "no render slot";
    EXPECT_EQ(KE_AudioSetFxParam(7, 0, echo, 4), 1u);
    float out[4];
    EXPECT_EQ(KE_AudioGetFxParam(0, 0, out, 4), 0) << "built-in effects report no parameters";
    EXPECT_EQ(KE_AudioGetFxParam(9, 0, out, 4), 0);
    EXPECT_EQ(KE_AudioMoveFx(0, 5, 0), 1u);
    EXPECT_EQ(KE_AudioMoveFx(8, 0, 0), 1u);

    const HFX applied = t->fxChain[0]->handle;
    EXPECT_EQ(KE_AudioSetFxParam(0, 0, nullptr, 0), 0u) << "null removes the effect, keeps the slot";
    EXPECT_EQ(t->fxChain[0]->handle, 0u);
    EXPECT_FALSE(BASS_FXGetParameters(applied, &record));
    EXPECT_EQ(t->fxChain.size(), 2u);

    // pitch in the render slot: whole semitones toward zero
    ASSERT_EQ(KE_AudioAddFx(0, 0x100, nullptr, 0, 1), 0u);
    const DWORD tempo = t->renderChannel;
    ASSERT_NE(tempo, 0u);
    const float pitch[] = {2.7f};
    EXPECT_EQ(KE_AudioSetFxParam(0, -1, pitch, 1), 0u);
    float semitones = 0;
    ASSERT_TRUE(BASS_ChannelGetAttribute(tempo, BASS_ATTRIB_TEMPO_PITCH, &semitones));
    EXPECT_EQ(semitones, 2.0f);
    // a second add replaces the slot; the old channels are freed
    ASSERT_EQ(KE_AudioAddFx(0, 3, nullptr, 0, 1), 0u);
    EXPECT_FALSE(BASS_ChannelGetAttribute(tempo, BASS_ATTRIB_TEMPO_PITCH, &semitones));
    EXPECT_EQ(KE_AudioFx(0, KE_FxArguments{}, 3, echo), 0u);
    EXPECT_EQ(KE_AudioFx(4, KE_FxArguments{}, 3, echo), 1u);
    EXPECT_EQ(KE_AudioMoveFx(0, -1, 0), 0u);
    EXPECT_EQ(t->renderChannel, 0u);
    EXPECT_EQ(KE_AudioFxProcess(0, 0, 1, nullptr), 1u) << "no render slot";
}

// What the track mixer gives (what playback and every mixdown pull).
std::vector<int16_t> MixerOutput(AudioTrack* t, size_t frames) {
    BASS_ChannelSetPosition(t->stream, 0, BASS_POS_BYTE);
    BASS_Mixer_StreamAddChannel(t->mixer, t->stream, 0);
    std::vector<int16_t> out(frames * 2);
    const DWORD got = BASS_ChannelGetData(t->mixer, out.data(), DWORD(out.size() * 2));
    BASS_Mixer_ChannelRemove(t->stream);
    out.resize(got == DWORD(-1) ? 0 : got / 2);
    return out;
}

TEST_F(FxChain, TheTrackMixerSoundsThroughTheChainInItsOrder) {
    WriteStereoSource(44100);
    AddClip(0, 0, 240);
    ASSERT_EQ(KE_AudioAddFx(0, 7, nullptr, 0, 0), 0u);  // EQ
    ASSERT_EQ(KE_AudioAddFx(0, 1, nullptr, 0, 0), 0u);  // distortion
    AudioTrack* t = audioTracks[0];
    const std::vector<int16_t> dry = MixerOutput(t, 22050);
    const float eq[] = {440, 12, -15}, dist[] = {0, 80, 3000, 6000, 8000};
    ASSERT_EQ(KE_AudioSetFxParam(0, 0, eq, 3), 0u);
    ASSERT_EQ(KE_AudioSetFxParam(0, 1, dist, 5), 0u);
    // both were applied at priority 0; a slot's priority reaches the run-time when it is moved
    ASSERT_EQ(KE_AudioMoveFx(0, 0, 0), 0u);
    const std::vector<int16_t> eqFirst = MixerOutput(t, 22050);
    ASSERT_EQ(KE_AudioMoveFx(0, 1, 0), 0u);
    const std::vector<int16_t> distFirst = MixerOutput(t, 22050);
    ASSERT_EQ(dry.size(), eqFirst.size());
    ASSERT_EQ(dry.size(), distFirst.size());
    double d1 = 0, d2 = 0;
    for (size_t i = 0; i < dry.size(); ++i) {
        d1 += std::abs(dry[i] - eqFirst[i]);
        d2 += std::abs(eqFirst[i] - distFirst[i]);
    }
    EXPECT_GT(d1 / dry.size(), 500) << "the chain is heard";
    EXPECT_GT(d2 / dry.size(), 500) << "swapping the order is heard";
}

TEST_F(FxChain, RenderingReplacesTheRangeAndSharedAudioRendersOnce) {
    WriteStereoSource(88200);
    AddClip(0, 0, 240, 0);    // bar 0: the first second of the source
    AddClip(0, 768, 240, 0);  // bar 1: the same audio again
    EXPECT_EQ(KE_AudioFxProcess(0, 0, 2, nullptr), 1u) << "no render slot yet";
    ASSERT_EQ(KE_AudioAddFx(0, 0, nullptr, 0, 1), 0u);
    const float echo[] = {50, 30, 100, 100};
    ASSERT_EQ(KE_AudioSetFxParam(0, -1, echo, 4), 0u);
    const std::vector<AudioClip> before = Clips(0);
    const uint32_t size = StereoDataBytes();

    EXPECT_EQ(KE_AudioFxProcess(0, 3, 4, nullptr), 0u) << "nothing in bars 3 to 4";
    EXPECT_EQ(StereoDataBytes(), size);

    gExport.cancelFlag.store(1);  // a cancel before the first block
    EXPECT_EQ(KE_AudioFxProcess(0, 0, 2, nullptr), 0x8009u);
    EXPECT_EQ(gExport.cancelFlag.load(), 0);
    EXPECT_EQ(Clips(0).size(), before.size());
    EXPECT_EQ(StereoDataBytes(), size);

    ASSERT_EQ(KE_AudioFxProcess(0, 0, 2, nullptr), 0u);
    const uint32_t rendered = StereoDataBytes() - size;
    EXPECT_EQ(rendered, 240u * kBytesPerTick) << "the shared second is rendered once";
    const std::vector<AudioClip> after = Clips(0);
    ASSERT_EQ(after.size(), 2u);
    for (const AudioClip& c : after) {
        EXPECT_EQ(c.source, 1);
        EXPECT_EQ(c.sourceStart, size);
        EXPECT_EQ(c.sourceEnd, size + rendered);
    }
    EXPECT_EQ(after[0].startTick, 0u);
    EXPECT_EQ(after[1].startTick, 768u);
    // the rendered audio carries the echo: after 100 ms it differs from the source
    std::ifstream in(g.stereoSourceFile, std::ios::binary);
    std::vector<int16_t> src(88200), wet(88200);
    in.seekg(44);
    in.read(reinterpret_cast<char*>(src.data()), 88200 * 2);
    in.seekg(44 + std::streamoff(size));
    in.read(reinterpret_cast<char*>(wet.data()), 88200 * 2);
    for (size_t i = 2000; i < 8000; ++i) ASSERT_NEAR(wet[i], src[i] / 2, 2) << "dry half before the first echo, " << i;
    double diff = 0;
    for (size_t i = 8820 + 2000; i < 88200; ++i) diff += std::abs(wet[i] - src[i] / 2);
    EXPECT_GT(diff / (88200 - 10820), 1000);

    // rendering dropped the track's stream; the next render builds it first
    EXPECT_EQ(audioTracks[0]->stream, 0u);
    EXPECT_EQ(KE_AudioFxProcess(0, 0, 1, nullptr), 0u);
    EXPECT_EQ(StereoDataBytes(), size + 2 * rendered);
}

// Cancels the running render once it has produced `at` of its bytes: a DSP
// on the render channel runs inside the render, so the cancel lands at a
// known point whatever the machine's load.
struct CancelAt {
    uint64_t at = 0, seen = 0;
};
void WINAPI CancelWhenDue(HDSP, DWORD, void*, DWORD length, void* user) {
    auto* c = static_cast<CancelAt*>(user);
    c->seen += length / 2;  // float stereo bytes to 16-bit stereo bytes
    if (c->seen >= c->at) RequestUserCancel();
}

TEST_F(FxChain, CancelOrAFullDiskLeavesTheClipsAsTheyWere) {
    WriteStereoSource(44100 * 5);
    AddClip(0, 0, 1200);  // five seconds
    ASSERT_EQ(KE_AudioAddFx(0, 7, nullptr, 0, 1), 0u);
    const float eq[] = {1000, 12, 6};
    ASSERT_EQ(KE_AudioSetFxParam(0, -1, eq, 3), 0u);
    const std::vector<AudioClip> before = Clips(0);
    const uint32_t size = StereoDataBytes();
    const uint64_t total = 1200ull * kBytesPerTick;
    for (double share : {0.5, 0.99}) {
        SCOPED_TRACE(share);
        CancelAt cancel{uint64_t(share * double(total))};
        const HDSP dsp = BASS_ChannelSetDSP(audioTracks[0]->renderChannel, CancelWhenDue, &cancel, 0);
        ASSERT_NE(dsp, 0u);
        EXPECT_EQ(KE_AudioFxProcess(0, 0, 2, nullptr), 0x8009u);
        BASS_ChannelRemoveDSP(audioTracks[0]->renderChannel, dsp);
        EXPECT_EQ(gExport.cancelFlag.load(), 0) << "the cancel is taken";
        const std::vector<AudioClip> after = Clips(0);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(after[0].sourceStart, before[0].sourceStart);
        EXPECT_EQ(after[0].sourceEnd, before[0].sourceEnd);
        EXPECT_EQ(StereoDataBytes(), size) << "what was appended stays beyond the recorded size";
    }
    // a full disk: the render fails and nothing changes
    char saved[kPathSize];
    std::strcpy(saved, g.stereoSourceFile);
    std::strcpy(g.stereoSourceFile, "/dev/full");
    EXPECT_EQ(KE_AudioFxProcess(0, 0, 2, nullptr), 1u);
    std::strcpy(g.stereoSourceFile, saved);
    EXPECT_EQ(Clips(0).size(), before.size());
    EXPECT_EQ(Clips(0)[0].sourceStart, before[0].sourceStart);
    EXPECT_EQ(StereoDataBytes(), size);
    // and afterwards a render goes through
    EXPECT_EQ(KE_AudioFxProcess(0, 0, 2, nullptr), 0u);
    EXPECT_EQ(StereoDataBytes(), size + total);
}

// Frequency from the positive-going zero crossings (interpolated) of a channel.
double CrossingFrequency(const std::vector<int16_t>& stereo, size_t from, size_t to) {
    double first = -1, last = -1;
    int count = 0;
    for (size_t i = from + 1; i < to; ++i) {
        const double a = stereo[2 * (i - 1)], b = stereo[2 * i];
        if (a < 0 && b >= 0) {
            const double t = double(i - 1) + a / (a - b);
            if (first < 0) first = t;
            last = t;
            ++count;
        }
    }
    return count > 1 ? (count - 1) * 44100.0 / (last - first) : 0;
}

TEST_F(FxChain, PitchInTheRenderSlotShiftsByWholeSemitones) {
    WriteStereoSource(88200);
    AddClip(0, 0, 480);  // two seconds of 440 Hz
    ASSERT_EQ(KE_AudioAddFx(0, 0x100, nullptr, 0, 1), 0u);
    const float pitch[] = {2.7f};
    ASSERT_EQ(KE_AudioSetFxParam(0, -1, pitch, 1), 0u);
    const uint32_t size = StereoDataBytes();
    ASSERT_EQ(KE_AudioFxProcess(0, 0, 1, nullptr), 0u);
    EXPECT_EQ(StereoDataBytes(), size + 480 * kBytesPerTick) << "the same length";
    std::ifstream in(g.stereoSourceFile, std::ios::binary);
    std::vector<int16_t> wet(88200 * 2);
    in.seekg(44 + std::streamoff(size));
    in.read(reinterpret_cast<char*>(wet.data()), std::streamsize(wet.size() * 2));
    const double f = CrossingFrequency(wet, 22050, 66150);
    EXPECT_NEAR(1200 * std::log2(f / 440), 200, 5) << f << " Hz";
}

}  // namespace
