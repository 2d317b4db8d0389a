// KE_SaveMidi: a MIDI image stored as it is (progress by chunks, no 0x507)
// or rendered through one instrument of the registry into WAV and MP3 (the
// demo compose borrowed and released), and its answers to images that are
// not MIDI, paths it cannot write, a full device and a cancel.
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "export/export_state.h"
#include "export/midi_export.h"
#include "engine_window_fixture.h"
#include "export_fixtures.h"
#include "kestrune.h"
#include "kestrune_host.h"
#include "playback/compose.h"
#include "playback/instruments.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Calls KE_SaveMidi in process and checks three things together: the returned code, the messages
// posted to the test window and the file left on disk. Format 3 stores the image byte for byte, 2
// renders a WAV and 1 an MP3. Message 0x506 carries a percentage, 0x505 a failure status, and
// 0x507 ends a successful render but is not posted for a stored image. The tests also check shared
// state after a call, such as the export flag being back at 0 and the demo compose released.
constexpr const char* kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// A valid one-track MIDI file of exactly `size` bytes: a note, then a text
// event that fills the rest.
std::vector<uint8_t> PaddedMidi(size_t size) {
    // Header 14, track header 8, note 8, text event 3 + a 3-byte length, end 4.
    const size_t text = size - 14 - 8 - 8 - 6 - 4;
    // A note-on, then its note-off 96 ticks later, take the first 8 bytes; the last three open a
    // text event whose length follows.
    std::vector<uint8_t> body = {0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x01};
    // The size sum above counts on a 3-byte length, which holds for texts of 16,384 to 2,097,151
    // bytes, so `size` must lie between 16,424 and 2,097,191. For 200,000 the text is 199,960
    // bytes.
    AppendVarLen(&body, uint32_t(text));
    body.resize(body.size() + text, 'k');
    for (uint8_t b : {0x00, 0xFF, 0x2F, 0x00}) body.push_back(b);
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 192, 'M', 'T', 'r', 'k'};
    // The track length, most significant byte first, counts everything after the 22 bytes of
    // headers: for a size of 200,000 it is 199,978, stored as 00 03 0D 2A.
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(body.size() >> s));
    for (uint8_t b : body) out.push_back(b);
    return out;
}

// Gives every test a default font, so that a render through an id with no registry entry still has
// something to play.
class MidiExport : public EngineWindowTest {
protected:
    void SetUp() override {
        // Skipping here leaves SetUp before the base class's part runs, and the test body is then
        // not run.
        if (!fs::exists(kFont)) GTEST_SKIP() << "no " << kFont;
        EngineWindowTest::SetUp();
        // The buffer is zero-filled and the copy stops one byte short of its end, so the path
        // stays terminated even if it were cut.
        std::vector<char> slot(256, 0);
        std::strncpy(slot.data(), kFont, slot.size() - 1);
        ASSERT_EQ(KE_SetDefaultFont(1, slot.data()), 0u);
    }
};

TEST_F(MidiExport, TheImageItselfIsWrittenInChunksWithProgressAndNoFinishedMessage) {
    const std::vector<uint8_t> image = PaddedMidi(200000);
    ASSERT_EQ(image.size(), 200000u);
    const std::string out = dir.path + "song.mid";
    ASSERT_EQ(KE_SaveMidi(window, image.data(), int32_t(image.size()), 0, out.c_str(), 3), 0u);
    EXPECT_EQ(ReadAll(out), image);
    std::vector<uintptr_t> progress;
    // Percentages are collected in posting order, so a repeated, missing or late one fails the
    // comparison below.
    for (const Message& m : Messages()) {
        EXPECT_NE(m.id, 0x507u);
        EXPECT_NE(m.id, 0x505u);
        if (m.id == 0x506) progress.push_back(m.wparam);
    }
    // 44 and 88 fit two equal chunks of a little over 88,000 of the 200,000 bytes, and 100 the
    // shorter rest. Changing the image size or the chunk size changes these numbers.
    EXPECT_EQ(progress, (std::vector<uintptr_t>{44, 88, 100}));
    EXPECT_EQ(gExport.exportFlag.load(), 0);
}

TEST_F(MidiExport, RendersThroughTheRegistryAndReleasesTheDemo) {
    const std::vector<uint8_t> song = ChordSong(1);  // 2 s at 120 a minute
    std::vector<char> slot(256, 0);
    std::strncpy(slot.data(), kFont, slot.size() - 1);
    // Only id 4 is registered; the entry is kept so that each pass can check that no stream stays
    // attached to it.
    InstrumentEntry* piano = FindOrCreateInstrument(4, 1, slot.data());
    ASSERT_NE(piano, nullptr);
    struct Case {
        int32_t id;  // 4 has an entry; 7 and 200 have none: the default fonts play
        uint32_t format;
        const char* name;
    } cases[] = {{4, 2, "a.wav"}, {7, 2, "b.wav"}, {200, 2, "c.wav"}, {4, 1, "d.mp3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded anew on each pass because the export releases it. The check that the stream is
        // nonzero gives the later check for zero its meaning.
        ASSERT_EQ(KE_LoadDemo(song.data(), int32_t(song.size())), 0u);
        ASSERT_NE(demoCompose.stream, 0u);
        const std::string out = dir.path + c.name;
        ASSERT_EQ(KE_SaveMidi(window, song.data(), int32_t(song.size()), c.id, out.c_str(), c.format), 0u);
        EXPECT_EQ(demoCompose.stream, 0u) << "the loaded demo is gone";
        EXPECT_EQ(demoCompose.instrument, nullptr);
        EXPECT_TRUE(piano->streams.empty());
        std::vector<Message> msgs = Messages();
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back().id, 0x507u);
        const std::vector<uint8_t> bytes = ReadAll(out);
        if (c.format == 1) {
            // An MP3 has no fixed header or frame size to measure, so only its size and leading
            // tag are checked before the loop moves on.
            ASSERT_GT(bytes.size(), 10000u);
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "ID3");
            continue;
        }
        ASSERT_GT(bytes.size(), 44u);
        const uint64_t frames = (bytes.size() - 44) / 4;
        // The bounds are 88,200 and 308,700 frames: two seconds of song, plus at most five of
        // tail.
        EXPECT_GE(frames, 2u * 44100) << "the song's two seconds";
        EXPECT_LE(frames, 7u * 44100) << "and at most the tail after them";
        // The chord fills the first beat (0.5 s).
        double energy = 0;
        // Half a second is 22,050 frames, so the beat ends at byte 44 + 88,200 = 88,244. The sum
        // runs over both channels, hence the divisor of 2 * 22,050 samples.
        const size_t beat = 44 + 4 * 22050;
        for (size_t at = 44; at + 2 <= std::min(bytes.size(), beat); at += 2) energy += std::pow(int16_t(U16(bytes, at)), 2);
        EXPECT_GT(std::sqrt(energy / (2 * 22050.0)), 300.0) << "the chord sounds";
    }
}

TEST_F(MidiExport, BadInputReportsAndLeavesNothingUnderTheName) {
    const std::vector<uint8_t> song = ChordSong(1);
    const char junk[] = "RIFF, not a MIDI file";
    // A regular file, used below as if it were a directory to provoke ENOTDIR.
    std::ofstream(dir.path + "plain") << "x";
    const std::string ok = dir.path + "out";
    // Result and status agree except when a render cannot open its output: the call then returns 1
    // and only the message carries the errno. Errors about the MIDI data come back as the plain
    // BASS code for format 3, and with 0x80000000 added for the rendered formats.
    struct Case {
        const char* name;
        const void* image;
        int32_t size;
        std::string path;
        uint32_t format;
        uint32_t result;
        uint32_t status;  // wParam of the last 0x505
    } cases[] = {
        {"not MIDI, image", junk, int32_t(sizeof junk), ok + ".mid", 3, BASS_ERROR_FILEFORM, BASS_ERROR_FILEFORM},
        {"not MIDI, WAV", junk, int32_t(sizeof junk), ok + ".wav", 2, 0x80000000u + BASS_ERROR_FILEFORM,
         0x80000000u + BASS_ERROR_FILEFORM},
        {"not MIDI, MP3", junk, int32_t(sizeof junk), ok + ".mp3", 1, 0x80000000u + BASS_ERROR_FILEFORM,
         0x80000000u + BASS_ERROR_FILEFORM},
        {"null image", nullptr, 100, ok + ".mid", 3, BASS_ERROR_ILLPARAM, BASS_ERROR_ILLPARAM},
        {"negative size", song.data(), -5, ok + ".wav", 2, 0x80000000u + BASS_ERROR_ILLPARAM,
         0x80000000u + BASS_ERROR_ILLPARAM},
        {"missing directory, image", song.data(), int32_t(song.size()), dir.path + "no/dir/x.mid", 3, ENOENT, ENOENT},
        {"missing directory, WAV", song.data(), int32_t(song.size()), dir.path + "no/dir/x.wav", 2, 1, ENOENT},
        {"parent is a file", song.data(), int32_t(song.size()), dir.path + "plain/x.mid", 3, ENOTDIR, ENOTDIR},
        {"full device", song.data(), int32_t(song.size()), "/dev/full", 3, ENOSPC, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path == "/dev/full" && !fs::exists("/dev/full")) continue;
        EXPECT_EQ(KE_SaveMidi(window, c.image, c.size, 0, c.path.c_str(), c.format), c.result);
        std::vector<Message> msgs = Messages();
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back().id, 0x505u);
        EXPECT_EQ(msgs.back().wparam, c.status);
        // The device node exists before and after the call, so it is left out of the check for a
        // leftover file.
        if (c.path != "/dev/full") ExpectNoFile(c.path);
        EXPECT_EQ(gExport.exportFlag.load(), 0);
    }
    EXPECT_EQ(KE_SaveMidi(window, song.data(), int32_t(song.size()), 0, nullptr, 3), uint32_t(EINVAL));

    // A cancel pending when the image is written: nothing under the name, 0x8009.
    const std::string canceled = dir.path + "canceled.mid";
    // The flag is set directly because KE_UserCanceled is ignored while no export runs.
    gExport.cancelFlag.store(1);
    EXPECT_EQ(WriteMidiImage(canceled.c_str(), song.data(), int32_t(song.size())), 0x8009u);
    // A flag left set would still be pending when a later export looked at it.
    EXPECT_EQ(gExport.cancelFlag.load(), 0) << "honoured and cleared";
    ExpectNoFile(canceled);
    std::vector<Message> msgs = Messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().id, 0x505u);
    EXPECT_EQ(msgs.back().wparam, 0x8009u);
}

}  // namespace
