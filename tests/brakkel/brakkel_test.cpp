// The plug-in host on packaged LV2 plug-ins: finding and listing them, an
// instrument channel that sounds its notes and falls silent on notes-off,
// notes from a MIDI stream's syncs at their frame of the mix, an effect DSP
// whose gain port sets the level (stereo, mono and per channel), bypass, the
// song's tempo reaching a plug-in that follows it, settings that travel
// through a file into a fresh instance, and the refusals of bad input.
#include "../halvor/fixtures.h"
#include "../playback/midi_fixture.h"
#include "brakkel.h"
#include "halvor_internal.h"
#include "quamber.h"
#include "tessil.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <lilv/lilv.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr const char* kPiano = "http://drobilla.net/plugins/mda/Piano";
constexpr const char* kAmp = "http://plugin.org.uk/swh-plugins/amp";
constexpr const char* kAmpBundle = "/usr/lib/lv2/amp-swh.lv2";

double Peak(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
    double peak = 0;
    for (size_t i = from; i < std::min(to, v.size()); ++i) peak = std::max(peak, std::fabs(double(v[i])));
    return peak;
}

std::vector<float> ReadFloat(DWORD handle, size_t frames, DWORD chans = 2) {
    std::vector<float> out(frames * chans);
    const DWORD got = BASS_ChannelGetData(handle, out.data(), DWORD(out.size() * 4) | BASS_DATA_FLOAT);
    out.resize(got == DWORD(-1) ? 0 : got / 4);
    return out;
}

class Brakkel : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureNoSound();
        UseTestPluginPath();
        if (!BK_CheckVSTFile(kPiano, nullptr) || !BK_CheckVSTFile(kAmp, nullptr))
            GTEST_SKIP() << "the packaged LV2 plug-ins (mda-lv2, swh-lv2) are not installed";
    }
};

TEST_F(Brakkel, NamesPluginsByUriOrBundleAndListsThem) {
    BK_PLUGINENTRY entry{};
    EXPECT_EQ(BK_CheckVSTFile(kPiano, &entry), DWORD(BK_KIND_INSTRUMENT));
    EXPECT_STREQ(entry.uri, kPiano);
    EXPECT_EQ(entry.audio_inputs, 0u);
    EXPECT_GT(entry.param_count, 0u);
    EXPECT_EQ(BK_CheckVSTFile(kAmpBundle, &entry), DWORD(BK_KIND_EFFECT));
    EXPECT_STREQ(entry.uri, kAmp);
    EXPECT_EQ(entry.param_count, 1u);

    // Names that are nothing: a URI no plug-in has, a directory that is not
    // a bundle, a file, an empty scheme.
    for (const char* bad : {"http://example.org/no-such-plugin", "/tmp", "/etc/passwd", "urn:", "./missing.lv2"}) {
        EXPECT_EQ(BK_CheckVSTFile(bad, &entry), 0u) << bad;
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN) << bad;
    }

    const DWORD all = BK_CheckVSTFile(nullptr, nullptr);
    std::vector<BK_PLUGINENTRY> entries(all);
    BK_PLUGINLIST list{BK_KIND_INSTRUMENT, all, entries.data()};
    const DWORD instruments = BK_CheckVSTFile("", &list);
    EXPECT_GT(all, instruments);
    bool pianoListed = false;
    for (DWORD i = 0; i < instruments; ++i) {
        EXPECT_EQ(entries[i].kind, DWORD(BK_KIND_INSTRUMENT));
        pianoListed |= std::string(entries[i].uri) == kPiano;
    }
    EXPECT_TRUE(pianoListed);
    // A short array gets what fits and the full count.
    BK_PLUGINLIST one{0, 1, entries.data()};
    EXPECT_EQ(BK_CheckVSTFile(nullptr, &one), all);
}

TEST_F(Brakkel, InstrumentSoundsItsNotesAndFallsSilentAfterNotesOff) {
    const HSTREAM piano = BK_ChannelCreate(44100, 2, kPiano, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_NE(piano, 0u);
    BK_PLUGININFO info{};
    ASSERT_TRUE(BK_GetInfo(piano, &info));
    EXPECT_EQ(info.flags & BK_KIND_MASK, DWORD(BK_KIND_INSTRUMENT));
    EXPECT_EQ(info.has_editor, 0);
    EXPECT_EQ(info.editor_width, -1);

    EXPECT_LT(Peak(ReadFloat(piano, 4410)), 1e-4);  // silent before a note
    ASSERT_TRUE(BK_ProcessEvent(piano, 0, MIDI_EVENT_NOTE, 60 | (100 << 8)));
    // Blocks larger than one plug-in run are split.
    EXPECT_GT(Peak(ReadFloat(piano, 9000)), 0.01);
    ASSERT_TRUE(BK_ProcessEvent(piano, 0, MIDI_EVENT_NOTESOFF, 0));
    ReadFloat(piano, 44100);  // the release rings out
    EXPECT_LT(Peak(ReadFloat(piano, 4410)), 1e-3);

    EXPECT_FALSE(BK_ProcessEvent(piano, 0, 9999, 0));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    EXPECT_FALSE(BK_ProcessEvent(piano, 16, MIDI_EVENT_NOTE, 60));
    EXPECT_TRUE(BK_ChannelFree(piano));
    EXPECT_FALSE(BK_ProcessEvent(piano, 0, MIDI_EVENT_NOTE, 60));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

// The first frame of the left channel past the threshold, -1 when none.
long FirstAbove(const std::vector<float>& v, double threshold, DWORD chans = 2) {
    for (size_t i = 0; i < v.size(); i += chans)
        if (std::fabs(double(v[i])) > threshold) return long(i / chans);
    return -1;
}

void WINAPI ForwardNote(HSYNC, DWORD, DWORD data, void* user) {
    BK_ProcessEvent(*static_cast<HSTREAM*>(user), data >> 16, MIDI_EVENT_NOTE, data & 0xFFFF);
}

// The engine forwards a song's notes from the event syncs of its MIDI stream,
// which fire part way through the mixer's block: each note starts at its own
// frame of the mix, not at the start of the instrument's next block.
TEST_F(Brakkel, NotesFromEventSyncsSoundAtTheirFrameOfTheMix) {
    // The piano's own attack: a note given before its first block.
    HSTREAM piano = BK_ChannelCreate(44100, 2, kPiano, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_NE(piano, 0u);
    BK_ProcessEvent(piano, 0, MIDI_EVENT_NOTE, 60 | (100 << 8));
    const long attack = FirstAbove(ReadFloat(piano, 4096), 0.01);
    ASSERT_GE(attack, 0);
    BK_ChannelFree(piano);

    // 120 bpm, 192 ticks a quarter: tick t is frame t * 22050 / 192.
    struct Case {
        uint32_t tick;
        DWORD mixerRate;
    };
    for (const Case& c : {Case{100, 44100}, Case{283, 44100}, Case{283, 48000}}) {
        MidiFile f(2);
        f.Tempo(0, 120).Note(1, 0, c.tick, 96, 60).EndAt(1, 960);
        const std::vector<uint8_t> song = f.Bytes();
        const HSTREAM midi = BASS_MIDI_StreamCreateFile(TRUE, song.data(), 0, song.size(), BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, 44100);
        ASSERT_NE(midi, 0u);
        piano = BK_ChannelCreate(44100, 2, kPiano, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        const HSTREAM mixer = BASS_Mixer_StreamCreate(c.mixerRate, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        // The song's stream first: its syncs fire before the instrument renders the block.
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, midi, BASS_MIXER_CHAN_NORAMPIN));
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, piano, BASS_MIXER_CHAN_NORAMPIN));
        ASSERT_NE(BASS_ChannelSetSync(midi, BASS_SYNC_MIDI_EVENT | BASS_SYNC_MIXTIME, MIDI_EVENT_NOTE, ForwardNote, &piano), 0u);
        const std::vector<float> out = ReadFloat(mixer, c.mixerRate);
        const double asked = double(c.tick) * 22050 / 192 + attack;  // in 44.1 kHz frames
        const long onset = FirstAbove(out, 0.01);
        // The resampler's filter smears the onset over a few frames.
        const double tolerance = c.mixerRate == 44100 ? 2 : 12;
        EXPECT_NEAR(onset * 44100.0 / c.mixerRate, asked, tolerance) << "tick " << c.tick << " at " << c.mixerRate;
        BASS_StreamFree(mixer);
        BK_ChannelFree(piano);
        BASS_StreamFree(midi);
    }
}

TEST_F(Brakkel, WrongKindsAreRefused) {
    // An effect as an instrument, an instrument as an effect.
    EXPECT_EQ(BK_ChannelCreate(44100, 2, kAmp, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    EXPECT_EQ(BK_ChannelCreate(44100, 2, "http://example.org/none", BASS_STREAM_DECODE), 0u);
    HSTREAM s = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_DUMMY, nullptr);
    EXPECT_EQ(BK_ChannelSetDSPEx(s, kPiano, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    EXPECT_EQ(BK_ChannelSetDSPEx(s, nullptr, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(BK_ChannelSetDSPEx(0x1234, kAmp, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    BASS_StreamFree(s);
}

// The signal through the amplifier at a gain in dB, bypassed or not, on a
// stereo channel (an instance a channel) and on a mono one (the plug-in
// works on the block itself).
TEST_F(Brakkel, EffectGainPortSetsTheLevelAndBypassPassesThrough) {
    struct Case {
        DWORD chans;
        float gainDb;
        bool bypass;
        double expectedPeak;
    };
    for (const Case& c : {Case{2, 0, false, 0.5}, Case{2, -6.0206f, false, 0.25}, Case{2, 6.0206f, false, 1.0},
                          Case{2, -40, true, 0.5}, Case{1, -6.0206f, false, 0.25}, Case{1, -40, true, 0.5}}) {
        const std::vector<float> sine = Sine(440, 44100, int(c.chans), 8192, 0.5f);
        HSTREAM s = BASS_StreamCreate(44100, c.chans, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
        BASS_StreamPutData(s, sine.data(), DWORD(sine.size() * 4) | BASS_STREAMPROC_END);
        const DWORD dsp = BK_ChannelSetDSPEx(s, kAmp, 0, 0, 0, 0, 0);
        ASSERT_NE(dsp, 0u);
        EXPECT_EQ(BK_GetParamCount(dsp), 1);
        ASSERT_TRUE(BK_SetParam(dsp, 0, c.gainDb));
        EXPECT_FLOAT_EQ(BK_GetParam(dsp, 0), c.gainDb);
        ASSERT_TRUE(BK_SetBypass(dsp, c.bypass));
        const std::vector<float> out = DrainFloat(s);
        EXPECT_EQ(out.size(), sine.size());
        EXPECT_NEAR(Peak(out), c.expectedPeak, 0.01) << c.chans << " channels, " << c.gainDb << (c.bypass ? " bypassed" : "");
        EXPECT_TRUE(BK_ChannelRemoveDSP(s, dsp));
        EXPECT_FALSE(BK_SetParam(dsp, 0, 0));  // gone with its DSP
        BASS_StreamFree(s);
    }
}

TEST_F(Brakkel, ParametersClampAndRefuseBadIndices) {
    HSTREAM s = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_DUMMY, nullptr);
    const DWORD dsp = BK_ChannelSetDSPEx(s, kAmp, 0, 0, 0, 0, 0);
    ASSERT_NE(dsp, 0u);
    EXPECT_TRUE(BK_SetParam(dsp, 0, 1000.0f));
    EXPECT_FLOAT_EQ(BK_GetParam(dsp, 0), 70.0f);  // the port's maximum
    EXPECT_TRUE(BK_SetParam(dsp, 0, NAN));
    EXPECT_FLOAT_EQ(BK_GetParam(dsp, 0), 0.0f);  // its default
    for (int bad : {-1, 1, 1000}) {
        EXPECT_FALSE(BK_SetParam(dsp, bad, 1.0f));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    }
    BK_ChannelRemoveDSP(s, dsp);
    BASS_StreamFree(s);
}

TEST_F(Brakkel, SettingsTravelThroughAFileIntoAFreshInstance) {
    TempDir temp;
    const std::string dir = temp.path;
    const std::string file = dir + "settings", other = dir + "other";
    HSTREAM s = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_DUMMY, nullptr);
    DWORD dsp = BK_ChannelSetDSPEx(s, kAmp, 0, 0, 0, 0, 0);
    ASSERT_NE(dsp, 0u);
    EXPECT_EQ(BK_HandlePreset(dsp, file.c_str(), 1), 1u);  // nothing stored yet
    BK_SetParam(dsp, 0, -12.5f);
    EXPECT_EQ(BK_HandlePreset(dsp, file.c_str(), 0), 0u);
    BK_ChannelRemoveDSP(s, dsp);

    dsp = BK_ChannelSetDSPEx(s, kAmp, 0, 0, 0, 0, 0);
    EXPECT_FLOAT_EQ(BK_GetParam(dsp, 0), 0.0f);
    EXPECT_EQ(BK_HandlePreset(dsp, file.c_str(), 1), 0u);
    EXPECT_FLOAT_EQ(BK_GetParam(dsp, 0), -12.5f);

    // Settings of another plug-in, garbage, a bad mode: refused, nothing changes.
    const HSTREAM piano = BK_ChannelCreate(44100, 2, kPiano, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_EQ(BK_HandlePreset(piano, other.c_str(), 0), 0u);
    EXPECT_EQ(BK_HandlePreset(dsp, other.c_str(), 1), 1u);
    std::ofstream(dir + "garbage") << "not turtle at all {{{";
    EXPECT_EQ(BK_HandlePreset(dsp, (dir + "garbage").c_str(), 1), 1u);
    EXPECT_EQ(BK_HandlePreset(dsp, file.c_str(), 7), 1u);
    EXPECT_FLOAT_EQ(BK_GetParam(dsp, 0), -12.5f);
    // The instrument publishes programs.
    EXPECT_GT(BK_GetMidiPrograms(piano, 0, 0), 0u);
    BK_ChannelFree(piano);
    BK_ChannelRemoveDSP(s, dsp);
    BASS_StreamFree(s);
}

// The parameter index (control input ports in port order) of a port symbol.
int ParamIndex(const char* uri, const char* symbol) {
    LilvWorld* world = lilv_world_new();
    LilvNode* bundle = lilv_new_file_uri(world, nullptr, "/usr/lib/lv2/lsp-plugins.lv2/");
    lilv_world_load_bundle(world, bundle);
    LilvNode* node = lilv_new_uri(world, uri);
    const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), node);
    LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
    LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
    int index = -1;
    // The LSP library keeps blocks in statics that are lost when lilv unloads
    // it; held here it stays loaded and they stay reachable.
    if (char* library = p ? lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_library_uri(p)), nullptr) : nullptr) {
        dlopen(library, RTLD_NOW | RTLD_NODELETE);
        lilv_free(library);
    }
    for (uint32_t i = 0, n = 0; p && i < lilv_plugin_get_num_ports(p); ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
        if (!lilv_port_is_a(p, port, control) || !lilv_port_is_a(p, port, input)) continue;
        if (std::string(lilv_node_as_string(lilv_port_get_symbol(p, port))) == symbol) index = int(n);
        ++n;
    }
    for (LilvNode* v : {bundle, node, control, input}) lilv_node_free(v);
    lilv_world_free(world);
    return index;
}

// A delay synchronised to the host's tempo: its echo of an impulse comes a
// quarter note later at the tempo the host sent (its own tempo port says
// otherwise), and moves when the tempo changes.
TEST_F(Brakkel, SongTempoReachesAPluginThatReadsTimePosition) {
    constexpr const char* kDelay = "http://lsp-plug.in/plugins/lv2/slap_delay_mono";
    if (!BK_CheckVSTFile("/usr/lib/lv2/lsp-plugins.lv2", nullptr) || !BK_CheckVSTFile(kDelay, nullptr))
        GTEST_SKIP() << "lsp-plugins-lv2 is not installed";
    HSTREAM s = BASS_StreamCreate(44100, 1, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
    const DWORD delay = BK_ChannelSetDSPEx(s, kDelay, 0, 0, 0, 0, 0);
    ASSERT_NE(delay, 0u);
    // Tap 0 a quarter note (a quarter of a whole) after the dry signal,
    // which is muted; the plug-in's own tempo port is 60 bpm.
    const struct {
        const char* symbol;
        float value;
    } settings[] = {{"tempo", 60}, {"sync", 1}, {"dry", 0}, {"dm0", 3}, {"df0", 0.25f}};
    for (const auto& setting : settings) {
        const int index = ParamIndex(kDelay, setting.symbol);
        ASSERT_GE(index, 0) << setting.symbol;
        ASSERT_TRUE(BK_SetParam(delay, index, setting.value)) << setting.symbol;
    }
    EXPECT_FALSE(BK_ProcessEvent(delay, 0, MIDI_EVENT_NOTE, 60 | 100 << 8)) << "an effect takes no notes";
    std::vector<float> impulse(50000, 0.0f);
    impulse[0] = 1.0f;
    for (double bpm : {100.0, 150.0}) {
        ASSERT_TRUE(BK_ProcessEvent(delay, 0, MIDI_EVENT_TEMPO, DWORD(60000000 / bpm)));
        ASSERT_TRUE(BK_ProcessEvent(delay, 0, MIDI_EVENT_TIMESIG, 3 << 8 | 2));
        BASS_StreamPutData(s, impulse.data(), DWORD(impulse.size() * 4));
        const std::vector<float> out = ReadFloat(s, impulse.size(), 1);
        EXPECT_NEAR(FirstAbove(out, 0.05, 1), 60 / bpm * 44100, 2) << bpm << " bpm";
    }
    BK_ChannelRemoveDSP(s, delay);
    BASS_StreamFree(s);
}

// The amplifier is mono: a stereo channel gets one instance per channel.
TEST_F(Brakkel, MonoEffectOnStereoChannelRunsOneInstancePerChannel) {
    std::vector<float> impulse(2 * 20000, 0.0f);
    impulse[0] = 1.0f;  // left only
    HSTREAM s = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, STREAMPROC_PUSH, nullptr);
    BASS_StreamPutData(s, impulse.data(), DWORD(impulse.size() * 4) | BASS_STREAMPROC_END);
    const DWORD amp = BK_ChannelSetDSPEx(s, kAmp, 0, 0, 0, 0, 0);
    ASSERT_NE(amp, 0u);
    BK_SetParam(amp, 0, -6.0206f);
    const std::vector<float> out = DrainFloat(s, 20000 * 8);
    ASSERT_GE(out.size(), 2u);
    EXPECT_NEAR(out[0], 0.5f, 1e-3);
    EXPECT_NEAR(out[1], 0.0f, 1e-6);  // the right channel's instance saw silence
    BK_ChannelRemoveDSP(s, amp);
    BASS_StreamFree(s);
}

}  // namespace
