// Tempo and meter keep the song timing consistent; volume and program ranges
// are kept in the order the insertion rule gives; bad arguments are refused
// without changing what is stored.
#include "kestrune.h"

#include "core/module_state.h"
#include "playback/compose.h"
#include "playback/track_controls.h"
#include "tracks/track_model.h"
#include "model_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Controls = ModelFixture;

struct TimingStep {
    enum { Tempo, Meter } call;
    int32_t argument;
    uint32_t result;
    uint32_t tempo;
    int32_t beats;
    uint32_t ticksPerBar;
    double secondsPerBar;
    uint32_t minimumLength;
};

TEST_F(Controls, TempoAndMeterKeepTheSongTimingConsistent) {
    const TimingStep steps[] = {
        {TimingStep::Tempo, 75, 0, 75, 4, 768, 3.2, 12},   // the current tempo: nothing changes
        {TimingStep::Meter, 1, 0, 75, 3, 576, 2.4, 12},
        {TimingStep::Tempo, 60, 0, 60, 3, 576, 3.0, 10},
        {TimingStep::Meter, 1, 1, 60, 3, 576, 3.0, 10},    // unchanged code
        {TimingStep::Meter, 2, 0, 60, 2, 384, 2.0, 10},
        {TimingStep::Tempo, 0, 1, 60, 2, 384, 2.0, 10},    // refused: never a division by 0
        {TimingStep::Tempo, -3, 1, 60, 2, 384, 2.0, 10},
        {TimingStep::Tempo, 1000, 0, 1000, 2, 384, 0.12, 160},  // any positive tempo is stored
        {TimingStep::Tempo, INT32_MAX, 0, 2147483647u, 2, 384, 120.0 / 2147483647, 343597384},
        {TimingStep::Tempo, 120, 0, 120, 2, 384, 1.0, 19},
        {TimingStep::Meter, 7, 0, 120, 3, 576, 1.5, 19},   // unknown code: three beats
        {TimingStep::Meter, 3, 0, 120, 3, 576, 1.5, 19},
        {TimingStep::Meter, 0, 0, 120, 4, 768, 2.0, 19},
    };
    for (const TimingStep& s : steps) {
        SCOPED_TRACE((s.call == TimingStep::Tempo ? "tempo " : "meter ") + std::to_string(s.argument));
        uint32_t r = s.call == TimingStep::Tempo ? KE_SetTempo(s.argument) : KE_SetTimeSignature(s.argument);
        EXPECT_EQ(r, s.result);
        EXPECT_EQ(g.tempo, s.tempo);
        EXPECT_EQ(g.beatsPerBar, s.beats);
        EXPECT_EQ(g.ticksPerBar, s.ticksPerBar);
        EXPECT_DOUBLE_EQ(g.secondsPerBar, s.secondsPerBar);
        EXPECT_EQ(g.minimumLength, s.minimumLength);
        // One bar in ticks and one bar in seconds land on the same output byte.
        EXPECT_EQ(TicksToOutputBytes(g.ticksPerBar), BarsToOutputBytes(1.0));
        // The tempo event of the MIDI streams: microseconds per quarter, never 0.
        EXPECT_EQ(TempoEventValue(g.tempo), std::max(1u, 60000000u / g.tempo));
    }
    EXPECT_EQ(g.meterCode, 0);
}

TEST_F(Controls, ChangingTheMeterDropsThePrebeat) {
    g.prebeatData = static_cast<uint8_t*>(std::malloc(64));
    g.prebeatSize = 64;
    EXPECT_EQ(KE_SetTimeSignature(2), 0u);
    EXPECT_EQ(g.prebeatData, nullptr);
    EXPECT_EQ(g.prebeatSize, 0u);
}

std::vector<std::string> Ranges(const EventOverride* n) {
    std::vector<std::string> out;
    for (; n; n = n->next)
        out.push_back(std::to_string(n->startTick) + "-" + std::to_string(n->endTick) + "/" +
                      std::to_string(n->channel) + "/" + std::to_string(n->value));
    return out;
}

TEST_F(Controls, OverrideRangesFollowTheInsertionRule) {
    auto* compose = new Compose;  // owned by the compose list from here on
    compose->composeId = 7;
    g.composes.push_back(compose);
    struct Step {
        int32_t type, startBar, endBar, channel, value;
        std::vector<std::string> volumes;
    };
    const Step steps[] = {
        {12, 2, 4, 0, -1, {}},  // a negative value on an empty list adds nothing
        {12, 2, 4, 0, 90, {"1536-3071/0/90"}},
        {12, 0, 1, 0, 50, {"0-767/0/50", "1536-3071/0/90"}},                        // before the later range
        {12, 2, 6, 0, 80, {"0-767/0/50", "1536-4607/0/80"}},                        // same start and channel: updated
        {12, 2, 3, 1, 70, {"0-767/0/50", "1536-4607/0/80", "1536-2303/1/70"}},      // overlapping: appended
        {12, 8, 0, 2, 60, {"0-767/0/50", "1536-4607/0/80", "1536-2303/1/70", "6144-4294967295/2/60"}},
        {2, 1, 2, 0, 5, {"0-767/0/50", "1536-4607/0/80", "1536-2303/1/70", "6144-4294967295/2/60"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.startBar) + ".." + std::to_string(s.endBar) + " value " + std::to_string(s.value));
        EXPECT_EQ(KE_SetTrackEvent(s.type, s.startBar, s.endBar, s.channel, s.value, 7), 0u);
        EXPECT_EQ(Ranges(compose->volumeOverrides), s.volumes);
    }
    EXPECT_EQ(Ranges(compose->programOverrides), std::vector<std::string>{"768-1535/0/5"});

    LogCapture log;
    EXPECT_EQ(KE_SetTrackEvent(12, 1, 2, 0, 40, 99), 1u);
    EXPECT_TRUE(log.HasLine("Warning: SetTrackEvent iStream(99) invalid\n"));
    EXPECT_EQ(KE_SetMidiTrackParam(99, 0, 0, 50), 1u);
    // Refused arguments change nothing.
    EXPECT_EQ(KE_SetTrackEvent(12, 1, 2, 16, 40, 7), 1u) << "channel past 15";
    EXPECT_EQ(KE_SetTrackEvent(3, 1, 2, 0, 40, 7), 1u) << "only volume and program";
    EXPECT_EQ(KE_SetTrackEvent(12, 1, 2, 0, 128, 7), 1u) << "value past a signed byte";
    EXPECT_EQ(Ranges(compose->volumeOverrides).size(), 4u);

    EXPECT_EQ(KE_SetMidiTrackParam(7, 16, 0, 50), 1u);
    EXPECT_EQ(KE_SetMidiTrackParam(7, -1, 1, 5), 1u);
    EXPECT_EQ(KE_SetMidiTrackParam(7, 3, 2, 5), 1u);
    EXPECT_EQ(KE_SetMidiTrackParam(7, 3, 0, 50), 0u);
    EXPECT_EQ(KE_SetMidiTrackParam(7, 3, 1, -10), 0u);
    EXPECT_EQ(compose->channelVolume[3], 50);
    EXPECT_EQ(compose->channelPan[3], -10);
}

TEST_F(Controls, AudioTrackParametersAreStoredByIndex) {
    EXPECT_EQ(KE_SetAudioTrackParam(1, 0, 0.5f), 1u) << "only track 0 exists";
    EXPECT_EQ(KE_SetAudioTrackParam(0, 3, 0.5f), 1u);
    EXPECT_EQ(KE_SetAudioTrackParam(0, 0, 0.25f), 0u);
    EXPECT_EQ(KE_SetAudioTrackParam(0, 1, -0.5f), 0u);
    EXPECT_EQ(KE_SetAudioTrackParam(0, 2, 0.5f), 0u);
    EXPECT_FLOAT_EQ(audioTracks[0]->volume, 0.25f);
    EXPECT_FLOAT_EQ(audioTracks[0]->pan, -0.5f);
    EXPECT_FLOAT_EQ(audioTracks[0]->levelExponent, 0.5f);
}

}  // namespace
