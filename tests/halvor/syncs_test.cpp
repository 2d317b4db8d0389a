// Syncs: position syncs at the exact sample, one-time and end syncs, syncs
// set at the current position, and callbacks that change the mixer that is
// rendering them.
#include "fixtures.h"
#include "halvor_internal.h"
#include "quamber.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A decoding user stream of a known length whose samples count frames.
struct Counting {
    DWORD given = 0;
    DWORD total = 0;
};

DWORD WINAPI CountProc(HSTREAM, void* buffer, DWORD length, void* user) {
    auto* c = static_cast<Counting*>(user);
    auto* out = static_cast<float*>(buffer);
    DWORD frames = length / 4;
    DWORD n = std::min(frames, c->total - c->given);
    for (DWORD i = 0; i < n; ++i) out[i] = static_cast<float>(c->given + i + 1) / 65536.0f;
    c->given += n;
    return n * 4 | (c->given == c->total ? BASS_STREAMPROC_END : 0);
}

struct Record {
    HSYNC sync = 0;
    DWORD channel = 0;
    QWORD position = 0;  // of the channel, in bytes, at the call
    int calls = 0;
};

void WINAPI Remember(HSYNC sync, DWORD channel, DWORD, void* user) {
    auto* r = static_cast<Record*>(user);
    r->sync = sync;
    r->channel = channel;
    r->position = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
    ++r->calls;
}

TEST(PositionSync, OneTimeFiresOnceAtTheExactSample) {
    EnsureNoSound();
    Counting src{0, 10000};
    HSTREAM s = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, CountProc, &src);
    Record once, every;
    const QWORD at = 1234 * 4;
    HSYNC h = BASS_ChannelSetSync(s, BASS_SYNC_POS | BASS_SYNC_ONETIME, at, Remember, &once);
    ASSERT_NE(h, 0u);
    BASS_ChannelSetSync(s, BASS_SYNC_POS, at, Remember, &every);
    float buf[1000];
    while (BASS_ChannelGetData(s, buf, sizeof buf) == sizeof buf) {
    }
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(once.sync, h);
    EXPECT_EQ(once.channel, s);
    EXPECT_EQ(once.position, at);  // called before the sample at `at` is produced
    EXPECT_FALSE(BASS_ChannelRemoveSync(s, h));  // a one-time sync is gone after its call
    // Back to the start: only the lasting sync fires again.
    src.given = 0;
    BASS_ChannelSetPosition(s, 0, BASS_POS_BYTE);
    while (BASS_ChannelGetData(s, buf, sizeof buf) == sizeof buf) {
    }
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(every.calls, 2);
    BASS_StreamFree(s);
}

TEST(PositionSync, SetAtTheCurrentPositionFiresAtTheNextRender) {
    EnsureNoSound();
    Counting src{0, 10000};
    HSTREAM s = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, CountProc, &src);
    float buf[500];
    BASS_ChannelGetData(s, buf, sizeof buf);
    Record r;
    HSYNC h = BASS_ChannelSetSync(s, BASS_SYNC_POS | BASS_SYNC_ONETIME, 500 * 4, Remember, &r);
    EXPECT_EQ(r.calls, 0);  // not inside SetSync: the caller has not got the handle yet
    BASS_ChannelGetData(s, buf, 4);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.sync, h);
    EXPECT_EQ(r.position, 500u * 4);
    BASS_StreamFree(s);
}

TEST(EndSync, FiresOnceWhenTheStreamEndsAndMayFreeIt) {
    EnsureNoSound();
    Counting src{0, 3000};
    HSTREAM s = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, CountProc, &src);
    struct End {
        int calls = 0;
        QWORD position = 0;
    } end;
    BASS_ChannelSetSync(s, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0,
                        [](HSYNC, DWORD channel, DWORD, void* user) {
                            auto* e = static_cast<End*>(user);
                            ++e->calls;
                            e->position = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
                            BASS_StreamFree(channel);  // its own stream, from inside its render
                        },
                        &end);
    std::vector<float> buf(4000);
    EXPECT_EQ(BASS_ChannelGetData(s, buf.data(), 4000 * 4), 3000u * 4);
    EXPECT_EQ(end.calls, 1);
    EXPECT_EQ(end.position, 3000u * 4);
    EXPECT_EQ(BASS_ChannelGetData(s, buf.data(), 4), static_cast<DWORD>(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST(AddonSyncs, TickSyncsFireOnceAtOrAfterTheirTickAndEventSyncsMatchTheirType) {
    EnsureNoSound();
    HSTREAM s = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE, STREAMPROC_DUMMY, nullptr);
    Record tick, event, other;
    BASS_ChannelSetSync(s, BASS_SYNC_MIDI_TICK | BASS_SYNC_ONETIME, 480, Remember, &tick);
    BASS_ChannelSetSync(s, BASS_SYNC_MIDI_EVENT | BASS_SYNC_MIXTIME, 62, Remember, &event);
    BASS_ChannelSetSync(s, BASS_SYNC_MIDI_EVENT | BASS_SYNC_MIXTIME, 7, Remember, &other);
    EXPECT_TRUE(halvor_has_syncs(s, BASS_SYNC_MIDI_TICK));
    EXPECT_FALSE(halvor_has_syncs(s, BASS_SYNC_END));
    EXPECT_EQ(halvor_fire_syncs(s, BASS_SYNC_MIDI_TICK, 479, 0), 0u);
    EXPECT_EQ(halvor_fire_syncs(s, BASS_SYNC_MIDI_TICK, 500, 0), 1u);
    EXPECT_EQ(halvor_fire_syncs(s, BASS_SYNC_MIDI_TICK, 600, 0), 0u);
    EXPECT_EQ(halvor_fire_syncs(s, BASS_SYNC_MIDI_EVENT, 62, 0x00030040), 1u);
    EXPECT_EQ(tick.calls, 1);
    EXPECT_EQ(event.calls, 1);
    EXPECT_EQ(other.calls, 0);
    BASS_StreamFree(s);
}

// The engine's segment sync: at a position of the clock stream, a mix-time
// callback takes its own stream out of the mixer and puts another in.  The
// change acts at that exact sample of the mix.
struct Swap {
    HSTREAM mixer = 0, next = 0;
    int calls = 0;
};

void WINAPI SwapSources(HSYNC, DWORD channel, DWORD, void* user) {
    auto* s = static_cast<Swap*>(user);
    ++s->calls;
    EXPECT_TRUE(BASS_Mixer_ChannelRemove(channel));
    EXPECT_TRUE(BASS_Mixer_StreamAddChannel(s->mixer, s->next, BASS_MIXER_CHAN_NORAMPIN));
}

TEST(MixtimeSync, RemovesItsOwnSourceAndAddsAnotherAtTheExactSample) {
    EnsureNoSound();
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_MIXER_NONSTOP);
    HSTREAM a = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
    HSTREAM b = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
    std::vector<float> ones(20000, 0.25f), twos(20000, 0.5f);
    BASS_StreamPutData(a, ones.data(), static_cast<DWORD>(ones.size() * 4));
    BASS_StreamPutData(b, twos.data(), static_cast<DWORD>(twos.size() * 4));
    Swap swap{mixer, b, 0};
    const DWORD at = 3001;  // inside a block of the mixer
    ASSERT_NE(BASS_ChannelSetSync(a, BASS_SYNC_POS | BASS_SYNC_ONETIME | BASS_SYNC_MIXTIME, at * 4, SwapSources, &swap), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a, BASS_MIXER_CHAN_NORAMPIN));
    std::vector<float> out(8192);
    ASSERT_EQ(BASS_ChannelGetData(mixer, out.data(), 8192 * 4), 8192u * 4);
    EXPECT_EQ(swap.calls, 1);
    EXPECT_EQ(out[at - 1], 0.25f);
    EXPECT_EQ(out[at], 0.5f);
    EXPECT_EQ(out[8191], 0.5f);
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(a), 0u);
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(b), mixer);
    BASS_StreamFree(mixer);
    BASS_StreamFree(a);
    BASS_StreamFree(b);
}

// A callback may free the mixer that renders it and streams of other mixers;
// nothing is touched after it is gone.
TEST(MixtimeSync, MayFreeItsSourceItsMixerAndOtherSources) {
    EnsureNoSound();
    HSTREAM out_mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_MIXER_NONSTOP);
    HSTREAM track = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE);
    HSTREAM a = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    HSTREAM b = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    std::vector<int16_t> data(2 * 10000, 1000);
    BASS_StreamPutData(a, data.data(), static_cast<DWORD>(data.size() * 2));
    BASS_StreamPutData(b, data.data(), static_cast<DWORD>(data.size() * 2));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(track, a, 0));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(out_mixer, track, 0));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(out_mixer, b, 0));
    static HSTREAM s_track, s_b;
    s_track = track;
    s_b = b;
    BASS_ChannelSetSync(a, BASS_SYNC_POS | BASS_SYNC_MIXTIME, 500 * 4,
                        [](HSYNC, DWORD channel, DWORD, void*) {
                            EXPECT_TRUE(BASS_StreamFree(channel));
                            EXPECT_TRUE(BASS_StreamFree(s_track));
                            EXPECT_TRUE(BASS_StreamFree(s_b));
                        },
                        nullptr);
    std::vector<int16_t> mix(2 * 4096);
    EXPECT_EQ(BASS_ChannelGetData(out_mixer, mix.data(), 4096 * 4), 4096u * 4);  // non-stop: silence after
    // What the track rendered before the callback freed it is mixed; b was
    // freed before its turn in that block, so it gives nothing.
    EXPECT_EQ(mix[2 * 499], 1000);
    EXPECT_EQ(mix[2 * 700], 0);
    EXPECT_FALSE(BASS_StreamFree(track));
    EXPECT_TRUE(BASS_StreamFree(out_mixer));
}

}  // namespace
