// Plug-ins in the engine: an LV2 effect in a track chain beside built-in
// effects (order, parameters, bypass), an LV2 instrument in the registry with
// its settings carried through the host's compressed block, the editor
// exports and the host time record.
#include "kestrune.h"

#include "tracks/fx_chain.h"
#include "tracks/fx_slot.h"
#include "vst/vst_host.h"
#include "../playback/midi_fixture.h"
#include "../playback/model_fixture.h"
#include "playback/compose.h"
#include "playback/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Plug-ins are named by their LV2 URI where the exports take a name. SetUp expects KE_GetVSTInfo
// to give 1 for this instrument and 2 for the effect below.
constexpr const char* kPiano = "http://drobilla.net/plugins/mda/Piano";
constexpr const char* kAmp = "http://plugin.org.uk/swh-plugins/amp";

// A file that is missing or cannot be opened reads as an empty string, so a check for non-empty
// text also proves that the file exists.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class VstHost : public ModelFixture {
protected:
    // The libraries, the effect type table and the plug-in path are set up before the first
    // plug-in query. If either query gives another kind than expected, the skip here keeps the
    // test body from running, so a machine without the packages reports a skip and not a failure.
    void SetUp() override {
        ModelFixture::SetUp();
        for (RuntimeLibrary lib : {RuntimeLibrary::TempoFx, RuntimeLibrary::Vst, RuntimeLibrary::Zip})
            ASSERT_TRUE(LoadRuntimeLibrary(lib)) << RuntimeLibraryFile(lib);
        FillEffectTypeTable();
        UseTestPluginPath();
        if (KE_GetVSTInfo(kPiano, nullptr) != 1 || KE_GetVSTInfo(kAmp, nullptr) != 2)
            GTEST_SKIP() << "the packaged LV2 plug-ins (mda-lv2, swh-lv2) are not installed";
    }
    // The settings file is found by the plug-in's unique id, not by instrument number or track
    // slot.
    std::string SettingsFile(uint32_t id) {
        char path[kPathSize + 16];
        PluginSettingsPath(path, sizeof path, id);
        return path;
    }
};

TEST_F(VstHost, PluginEffectSitsInTheChainInPriorityOrderWithItsParameters) {
    // A clip so that the track builds.
    std::vector<uint8_t> wav(44, 0);
    std::memcpy(&wav[0], "RIFF", 4);
    std::memcpy(&wav[8], "WAVEfmt ", 8);
    const uint8_t fmt[] = {16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0};
    std::memcpy(&wav[16], fmt, 20);
    std::memcpy(&wav[36], "data", 4);
    // Growing the vector appends zeros, so the audio is 176,400 bytes of silence: this test looks
    // at the chain, not at the sound.
    wav.resize(44 + 44100 * 4, 0);
    const uint32_t data = 44100 * 4;
    std::memcpy(&wav[40], &data, 4);
    // The RIFF size leaves out its own 8 leading bytes: 176,400 + 36 = 176,436, which is the
    // file's 176,444 less 8.
    const uint32_t riff = data + 36;
    std::memcpy(&wav[4], &riff, 4);
    std::ofstream(g.stereoSourceFile, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), long(wav.size()));
    // 240 ticks at 735 bytes each make 176,400, so the clip covers the whole data of the file.
    audioTracks[0]->clips = new AudioClip{1, 0, 240, 0, 240 * 735, nullptr};

    const float eq[] = {1000, 12, 3};
    ASSERT_EQ(KE_AudioAddFx(0, 7, nullptr, 0, 0), 0u);
    ASSERT_EQ(KE_AudioSetFxParam(0, 0, eq, 3), 0u);
    // A built-in effect is applied at priority 0; its slot's priority
    // reaches the run-time when the chain moves it.  Give it now.
    BASS_FXSetPriority(audioTracks[0]->fxChain[0]->handle, audioTracks[0]->fxChain[0]->priority);
    ASSERT_EQ(KE_AudioAddFx(0, 0x10000, const_cast<char*>(kAmp), 0, 0), 0u);
    EXPECT_EQ(KE_AudioAddFx(0, 0x10000, const_cast<char*>(kPiano), 0, 0), 1u) << "an instrument is no effect";
    EXPECT_EQ(KE_AudioAddFx(0, 0x10000, const_cast<char*>("urn:none"), 0, 0), 1u);
    // Both refused plug-ins left no slot behind: the chain holds the equaliser and the amplifier.
    ASSERT_EQ(audioTracks[0]->fxChain.size(), 2u);
    // The handle is kept because slot numbers change with a move, while the handle still names the
    // same effect in the run-time's order.
    const DWORD amp = audioTracks[0]->fxChain[1]->handle;
    ASSERT_NE(amp, 0u);
    EXPECT_EQ(RuntimeFxOrder(audioTracks[0]->mixer), (std::vector<uint32_t>{audioTracks[0]->fxChain[0]->handle, amp}));
    // Moved first, the plug-in processes first.
    ASSERT_EQ(KE_AudioMoveFx(0, 1, 0), 0u);
    EXPECT_EQ(RuntimeFxOrder(audioTracks[0]->mixer).front(), amp);

    // Slot 0 is the plug-in since the move, so these calls reach it and the equaliser is now slot
    // 1.
    const float gain[] = {-12.0f};
    ASSERT_EQ(KE_AudioSetFxParam(0, 0, gain, 1), 0u);
    float back[4] = {};
    // The result is the number of parameters, 1 for this plug-in, not a success code.
    EXPECT_EQ(KE_AudioGetFxParam(0, 0, back, 4), 1);
    EXPECT_FLOAT_EQ(back[0], -12.0f);
    EXPECT_EQ(KE_AudioGetFxParam(0, 0, back, 0), 1) << "too small: the count alone";
    EXPECT_EQ(KE_AudioGetFxParam(0, 1, back, 4), 0) << "a built-in effect has none";

    // Stored and restored through the workspace's settings file by a new slot.
    ASSERT_EQ(KE_SaveVSTParams(0, 0, 1), 0u);
    ASSERT_EQ(KE_AudioAddFx(0, 0x10000, const_cast<char*>(kAmp), 0, 0), 0u);
    EXPECT_EQ(KE_AudioGetFxParam(0, 2, back, 4), 1);
    EXPECT_FLOAT_EQ(back[0], -12.0f);
    // A target of -1 removes the slot, and the effect leaves the mixer too: three become two.
    ASSERT_EQ(KE_AudioMoveFx(0, 0, -1), 0u);
    EXPECT_EQ(RuntimeFxOrder(audioTracks[0]->mixer).size(), 2u);
}

TEST_F(VstHost, InstrumentSettingsTravelThroughTheHostsCompressedBlock) {
    std::string tooLong(300, 'x');
    EXPECT_EQ(KE_LoadVSTi(130, tooLong.c_str()), 1u) << "refused, never cut";
    EXPECT_EQ(KE_LoadVSTi(130, "http://example.org/none"), 1u);
    ASSERT_EQ(KE_LoadVSTi(130, kPiano), 0u);
    EXPECT_GT(KE_GetVSTiPrograms(130, 0, 0), 0u);
    EXPECT_EQ(KE_GetVSTiPrograms(131, 0, 0), 0u);

    // The block is made of 32-bit words because its first word is the plug-in's id. `size` counts
    // bytes, here 16,384: the room on the way in, the bytes used on the way out.
    std::vector<uint32_t> block(4096);
    uint32_t size = uint32_t(block.size() * 4);
    EXPECT_EQ(KE_HandleVSTiPreset(130, &size, block.data(), 0), 1u) << "no settings file yet";
    // Fewer than 4 bytes cannot hold the id. Both directions, 0 to pack the settings file and 1 to
    // unpack it, refuse that and leave `size` alone.
    for (uint32_t shortSize : {0u, 3u}) {
        size = shortSize;
        EXPECT_EQ(KE_HandleVSTiPreset(130, &size, block.data(), 0), 1u);
        EXPECT_EQ(KE_HandleVSTiPreset(130, &size, block.data(), 1), 1u);
        EXPECT_EQ(size, shortSize);
    }
    EXPECT_EQ(KE_SaveVSTParams(-1, 131, 1), 1u) << "no instrument 131";
    // Track -1 makes the next argument an instrument number. The last argument is 1 to store the
    // settings and 0 to restore them.
    ASSERT_EQ(KE_SaveVSTParams(-1, 130, 1), 0u);
    BK_PLUGININFO info{};
    ASSERT_TRUE(BK_GetInfo(FindOrCreateInstrument(130, 0, nullptr)->handles.front(), &info));
    const std::string file = SettingsFile(info.unique_id), stored = FileText(file);
    ASSERT_FALSE(stored.empty());

    // `size` still holds 3 from the loop above and must give the full room again.
    size = uint32_t(block.size() * 4);
    ASSERT_EQ(KE_HandleVSTiPreset(130, &size, block.data(), 0), 0u);
    EXPECT_EQ(block[0], info.unique_id);
    // The 4 allows for the id in front; staying below the sum shows that the settings themselves
    // were packed smaller.
    EXPECT_LT(size, stored.size() + 4);
    // Deleted first, so that the equal text below can come from nothing but the unpacked block.
    std::remove(file.c_str());
    ASSERT_EQ(KE_HandleVSTiPreset(130, &size, block.data(), 1), 0u);
    EXPECT_EQ(FileText(file), stored);
    EXPECT_EQ(KE_SaveVSTParams(-1, 130, 0), 0u) << "the instrument restores it";

    // A block that does not decompress; a file larger than the work buffer.
    std::vector<uint32_t> junk = {info.unique_id, 0xDEADBEEF, 0x12345678};
    size = 12;
    EXPECT_EQ(KE_HandleVSTiPreset(130, &size, junk.data(), 1), 1u);
    // A run of one letter packs into very little, so it is the file's length that is refused and
    // not a lack of room in the block.
    std::ofstream(file, std::ios::binary) << std::string(1000001, 'a');
    size = uint32_t(block.size() * 4);
    EXPECT_EQ(KE_HandleVSTiPreset(130, &size, block.data(), 0), 1u);
}

TEST_F(VstHost, EditorOfAnEditorlessPluginAndTheTimeRecord) {
    ASSERT_EQ(KE_LoadVSTi(140, kPiano), 0u);
    int32_t w = 0, h = 0;
    // Its address serves as a window handle that can be compared; no window is created.
    int window = 0;
    // Having no editor is not an error: the call returns 0 and reports -1 for both sizes, and the
    // play window is still taken over.
    EXPECT_EQ(KE_ShowVSTEditor(&window, &window, &w, &h, -1, 140, nullptr), 0u);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(g.playWindow, static_cast<HWND>(&window));
    EXPECT_EQ(KE_ShowVSTEditor(nullptr, nullptr, &w, &h, -1, 140, nullptr), 0u);
    EXPECT_EQ(KE_ShowVSTEditor(nullptr, &window, &w, &h, -1, 141, nullptr), 1u) << "no instrument 141";
    EXPECT_EQ(KE_ShowVSTEditor(nullptr, &window, &w, &h, -1, 141, std::string(256, 'x').c_str()), 1u);

    // A time request in meter code 1 gets 3/4 and the tempo; the request's
    // word at byte 24 is cleared.
    g.meterCode = 1;
    g.tempo = 96;
    alignas(8) uint8_t request[32] = {};
    request[4] = 7;
    // Filled with ones so that the clearing can be seen; the rest of the request is zero already.
    std::memset(request + 24, 0xFF, 4);
    // The callback returns the address of the time record as its result, hence the cast. The
    // fields are copied out by byte offset: tempo at 32, the meter at 64 and 68.
    const auto* record = reinterpret_cast<const uint8_t*>(VstEditorCallback(0, 4, reinterpret_cast<LPARAM>(request), 0, 0));
    ASSERT_NE(record, nullptr);
    double tempo;
    int32_t num, den, cleared;
    std::memcpy(&tempo, record + 32, 8);
    std::memcpy(&num, record + 64, 4);
    std::memcpy(&den, record + 68, 4);
    std::memcpy(&cleared, request + 24, 4);
    EXPECT_DOUBLE_EQ(tempo, 96.0);
    EXPECT_EQ(num, 3);
    EXPECT_EQ(den, 4);
    EXPECT_EQ(cleared, 0);
    g.meterCode = 9;  // unknown codes keep the values
    VstEditorCallback(0, 4, reinterpret_cast<LPARAM>(request), 0, 0);
    std::memcpy(&num, record + 64, 4);
    EXPECT_EQ(num, 3);
    // With 6 instead of 7 in the request's byte 4 it is no time request, and the callback returns
    // 0 instead of a record.
    request[4] = 6;
    EXPECT_EQ(VstEditorCallback(0, 4, reinterpret_cast<LPARAM>(request), 0, 0), 0);
}

// Renders the next `frames` stereo frames and returns their largest absolute sample. `got` is in
// bytes, so a quarter of it is the number of floats; a failed read gives 0. Each call moves the
// channel on, which the test below uses to let time pass.
double PeakOf(DWORD channel, size_t frames) {
    std::vector<float> out(frames * 2);
    const DWORD got = BASS_ChannelGetData(channel, out.data(), DWORD(out.size() * 4) | BASS_DATA_FLOAT);
    double peak = 0;
    for (size_t i = 0; got != DWORD(-1) && i < got / 4; ++i) peak = std::max(peak, std::fabs(double(out[i])));
    return peak;
}

// A compose on a plug-in instrument: its held notes (sustain pedal down)
// ring on until KE_Stop's notes-off reaches the plug-in.
TEST_F(VstHost, StopSilencesTheHeldNotesOfAPluginInstrument) {
    MidiFile f(2);
    f.Tempo(0, 120).Note(1, 0, 0, 192, 69).EndAt(1, 768);
    const std::vector<uint8_t> song = f.Bytes();
    ASSERT_EQ(LoadCompose(1, song.data(), int32_t(song.size()), 130, kPiano), 0u);
    // The control: the same plug-in, loaded beside the compose and not used by it, so the stop
    // should not reach it.
    ASSERT_EQ(KE_LoadVSTi(131, kPiano), 0u);
    const DWORD stopped = VstChannelOf(FindOrCreateInstrument(130, 0, nullptr));
    const DWORD ringing = VstChannelOf(FindOrCreateInstrument(131, 0, nullptr));
    ASSERT_NE(stopped, 0u);
    for (DWORD channel : {stopped, ringing}) {
        BASS_Mixer_ChannelRemove(channel);  // pulled here, not by a device
        // The pedal goes down before the key is released; otherwise the release would end the
        // note.
        ASSERT_TRUE(BK_ProcessEvent(channel, 3, MIDI_EVENT_SUSTAIN, 127));
        // The key is in the low byte and the velocity in the next: 48 and 110. The same event
        // without a velocity releases the key.
        ASSERT_TRUE(BK_ProcessEvent(channel, 3, MIDI_EVENT_NOTE, 48 | (110 << 8)));
        ASSERT_TRUE(BK_ProcessEvent(channel, 3, MIDI_EVENT_NOTE, 48));  // released key, held by the pedal
        // Both must be heard first, or the silence checked at the end would prove nothing.
        EXPECT_GT(PeakOf(channel, 4096), 0.01);
    }
    // As playback leaves it: the song playing, its first compose the clock.
    g.songPlaying = 1;
    g.songSyncStream = g.composes.front()->stream;
    StopSong();  // the compose's instrument only
    // These 44,100 frames are rendered and thrown away, so that the release of the stopped note
    // dies out before it is measured. The other channel is moved on equally for a fair comparison.
    PeakOf(stopped, 44100);
    PeakOf(ringing, 44100);
    EXPECT_LT(PeakOf(stopped, 4410), 1e-3) << "silent after the notes-off";
    EXPECT_GT(PeakOf(ringing, 4410), 1e-3) << "without it the pedal holds the note";
}

}  // namespace
