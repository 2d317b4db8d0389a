// Melodies from MIDI files (KE_LoadMidiMelody) as clips of track 0 with the
// same notes, the trim of the vocal track to the melody's bars, the melody
// export of a track as a MIDI file, the MIDI-input take's analysis, and the
// faults of these paths as one table.
#include "recognition_fixture.h"

#include "core/module_state.h"
#include "melody/recognition.h"
#include "tracks/track_model.h"

#include <cerrno>
#include <filesystem>
#include <thread>
#include <cstdio>
#include <sys/stat.h>

namespace {

class MelodyFiles : public EngineTest {
protected:
    std::string Write(const std::vector<uint8_t>& image, const std::string& name = "melody.mid") {
        const std::string path = dir.path + name;
        WriteFile(path, image);
        return path;
    }
    static std::vector<std::pair<uint32_t, uint32_t>> Clips(int track) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const AudioClip* c = audioTracks[track]->clips; c; c = c->next) out.push_back({c->startTick, c->endTick});
        return out;
    }
    uintptr_t LastDone() {
        uintptr_t w = 0;
        for (const Message& m : Messages())
            if (m.id == KE_MSG_DONE) w = m.wparam;
        return w;
    }
};

// A bar of rest, then a phrase, in 3/4 at 100: what the file holds is what
// the melody gives back.
const Entries kPhrase = {{0, 576}, {60, 192}, {62, 96}, {64, 96}, {65, 384}, {0, 96}, {67, 288}, {64, 96}, {60, 576}};

TEST_F(MelodyFiles, AMidiMelodyBecomesTheNotesAndAClipOfTrackZeroAtItsTempoAndMeter) {
    const std::string path = Write(MelodyFile(100, 3, 2, kPhrase, 0));
    ASSERT_EQ(KE_LoadMidiMelody(window, path.c_str()), 0u);
    EXPECT_EQ(MelodyEntries(), kPhrase);
    EXPECT_EQ(g.tempo, 100u);
    EXPECT_EQ(g.meterCode, 1);
    EXPECT_EQ(g.beatsPerBar, 3);
    EXPECT_EQ(g.ticksPerBar, 576u);
    // The rendered melody is one clip from the song's start over the melody's length.
    long total = 0;
    for (auto [p, t] : kPhrase) total += t;
    const auto clips = Clips(0);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].first, 0u);
    EXPECT_NEAR(double(clips[0].second), double(total), 8.0);
    // The render's progress went to the play window, and no export-finished.
    const auto m = Messages();
    EXPECT_TRUE(std::any_of(m.begin(), m.end(), [](const Message& x) { return x.id == KE_MSG_PROGRESS; }));
    EXPECT_FALSE(std::any_of(m.begin(), m.end(), [](const Message& x) { return x.id == KE_MSG_EXPORT_FINISHED; }));
}

TEST_F(MelodyFiles, FaultsOfTheLoadAreReportedAndLeaveAnEmptyProject) {
    Entries many;
    for (int i = 0; i < 20001; ++i) many.push_back({60 + i % 12, 24});
    const Entries drums = {{36, 192}, {38, 192}};
    // Two notes 2^24 ticks apart: 12 hours at 120, a few bytes of file.
    const Entries gap = {{60, 192}, {0, 1 << 24}, {62, 192}};
    const std::string fifo = dir.path + "fifo.mid";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path + "folder.mid");
    struct Case {
        const char* what;
        std::string path;
        uint32_t result;
    };
    const Case cases[] = {
        {"missing file", dir.path + "none.mid", uint32_t(ENOENT)},
        {"empty file", Write({}, "empty.mid"), uint32_t(DS_ERROR_NOT_MIDI)},
        {"not MIDI", Write(std::vector<uint8_t>(100, 'x'), "text.mid"), uint32_t(DS_ERROR_NOT_MIDI)},
        {"no melody", Write(MelodyFile(120, 4, 2, drums, 0, "Drums", 9), "drums.mid"), uint32_t(DS_ERROR_NO_MELODY)},
        {"over 20,000 notes", Write(MelodyFile(120, 4, 2, many), "many.mid"), uint32_t(DS_ERROR_CAPACITY)},
        // Refused at once, where the open would wait for a writer for ever.
        {"a FIFO", fifo, uint32_t(EINVAL)},
        {"a directory", dir.path + "folder.mid", uint32_t(EISDIR)},
        // Refused before anything renders (the rendering would take hours).
        {"longer than the render bound", Write(MelodyFile(120, 4, 2, gap), "gap.mid"), uint32_t(EFBIG)},
    };
    const std::string good = Write(MelodyFile(100, 3, 2, kPhrase));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A melody in place first: the load resets it whatever happens next.
        ASSERT_EQ(KE_LoadMidiMelody(window, good.c_str()), 0u);
        Messages();
        EXPECT_EQ(KE_LoadMidiMelody(window, c.path.c_str()), c.result);
        EXPECT_EQ(LastDone(), c.result);
        EXPECT_TRUE(MelodyEntries().empty());
        EXPECT_TRUE(Clips(0).empty());
    }
}

TEST_F(MelodyFiles, AMelodyImageOver100000BytesStillRenders) {
    // 18,000 notes of 2 ticks: an image of about 110,000 bytes, 11 s at 999.
    Entries long_;
    for (int i = 0; i < 18000; ++i) long_.push_back({55 + (i * 7) % 24, 2});
    const std::string path = Write(MelodyFile(999, 4, 2, long_));
    int size = 0;
    ASSERT_EQ(KE_LoadMidiMelody(window, path.c_str()), 0u);
    ASSERT_EQ(DS_GetMelodyFile(nullptr, &size), 0);
    EXPECT_GT(size, 100000);
    const auto clips = Clips(0);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_NEAR(double(clips[0].second), 18000.0 * 2, 16.0);
    EXPECT_EQ(MelodyEntries().size(), 18000u);
}

TEST_F(MelodyFiles, MelodyBarsTrimTheVocalTrack) {
    // Notes in bars 1 and 2 of a file that lasts 8 bars (4/4 at 120): the bars
    // are 1 to 3.  The trim cuts bar 0 (the rest moves a bar earlier), then
    // from bar 3 of the moved track: it keeps the original bars 1 to 4.
    const Entries phrase = {{0, 768}, {60, 768}, {64, 384}, {67, 384}};
    const std::string path = Write(MelodyFile(120, 4, 2, phrase, 768 * 5));
    ASSERT_EQ(KE_LoadMidiMelody(window, path.c_str()), 0u);
    ASSERT_EQ(Clips(0).size(), 1u);
    EXPECT_NEAR(double(Clips(0)[0].second), 768.0 * 8, 8.0);
    int first = -1, last = -1;
    ASSERT_EQ(KE_GetMelodyBars(&first, &last), 0u);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 3);
    const auto clips = Clips(0);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].first, 0u);
    EXPECT_EQ(clips[0].second, 768u * 3);
    EXPECT_TRUE(log.HasLine("ValidateWaveData.\n"));

    // An empty melody (last bar 0) empties the vocal track.
    ASSERT_TRUE(singer::WriteWav(dir.path + "silence.wav", std::vector<int16_t>(44100 * 3, 0)));
    ASSERT_EQ(KE_LoadAudio(window, (dir.path + "silence.wav").c_str(), 0, 0, 120), 0u);
    ASSERT_FALSE(Clips(0).empty());
    ASSERT_EQ(KE_GetMelodyBars(&first, &last), 0u);
    EXPECT_EQ(last, 0);
    EXPECT_TRUE(Clips(0).empty());
    EXPECT_EQ(KE_GetMelodyBars(nullptr, &last), 1u);
}

TEST_F(MelodyFiles, TheMelodyExportWritesTheMelodysNotes) {
    const std::string in = Write(MelodyFile(100, 3, 2, kPhrase));
    ASSERT_EQ(KE_LoadMidiMelody(window, in.c_str()), 0u);
    Messages();
    // Track 0 as held, and snapped to sixteenths (option 16, second byte).
    for (int option : {0, 16, 4}) {
        SCOPED_TRACE(option);
        const std::string out = dir.path + "out" + std::to_string(option) + ".mid";
        EXPECT_EQ(KE_Save(window, 0x401, out.c_str(), uint32_t(option) << 8), 0u);
        const Entries held = MelodyEntries(option);
        ASSERT_FALSE(held.empty());
        EXPECT_EQ(FileEntries(out), held);
        const auto m = Messages();
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back().id, KE_MSG_EXPORT_FINISHED);
    }
    EXPECT_EQ(KE_Save(window, 0x401, (dir.path + "bad.mid").c_str(), 7u << 8), 1u);  // 7 divides no bar
    EXPECT_EQ(KE_Save(window, 0x409, (dir.path + "none.mid").c_str(), 0), 1u);     // no track 8
}

TEST_F(MelodyFiles, AnotherTracksMelodyIsAnalysedWithoutTouchingTheVocalMelody) {
    const std::string in = Write(MelodyFile(100, 3, 2, kPhrase));
    ASSERT_EQ(KE_LoadMidiMelody(window, in.c_str()), 0u);
    const singer::Take take = MakeTake("clean", 21, 4, 100);
    ASSERT_TRUE(singer::WriteWav(dir.path + "take.wav", take.pcm));
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    // At bar 1 of the song: the notes come back in song time.
    ASSERT_GT(KE_AudioLoad(1, 1.0, 0, (dir.path + "take.wav").c_str()), 0.0);
    Messages();
    const std::string out = dir.path + "track1.mid";
    ASSERT_EQ(KE_Save(window, 0x402, out.c_str(), 0), 0u);
    EXPECT_EQ(MelodyEntries(), kPhrase);
    auto shifted = take.notes;
    const double bar = 3 * 60.0 / 100;
    for (auto& n : shifted) n.onset += bar, n.offset += bar;
    const double fileF = singer::ScoreNotes(shifted, NotesOf(FileEntries(out), 100), false).f;
    const double aloneF = singer::ScoreNotes(take.notes, AnalyserAlone(take), false).f;
    EXPECT_GE(fileF, aloneF - 0.1);
    EXPECT_GE(fileF, 0.7);
    const auto m = Messages();
    EXPECT_TRUE(std::any_of(m.begin(), m.end(), [](const Message& x) { return x.id == KE_MSG_PROGRESS; }));
    EXPECT_EQ(m.back().id, KE_MSG_EXPORT_FINISHED);

    // A cancel at the first progress: 0x8009, posted too, and no file.
    const std::string cancelled = dir.path + "cancelled.mid";
    std::thread canceller([&] {
        uint32_t id = 0;
        uintptr_t w = 0;
        while (kh_window_wait(window, 2000, &id, &w, nullptr))
            if (id == KE_MSG_PROGRESS) {
                KE_UserCanceled();
                return;
            }
    });
    EXPECT_EQ(KE_Save(window, 0x402, cancelled.c_str(), 0), 0x8009u);
    canceller.join();
    EXPECT_EQ(LastDone(), 0x8009u);
    EXPECT_FALSE(std::filesystem::exists(cancelled));
    EXPECT_EQ(MelodyEntries(), kPhrase);
}

TEST_F(MelodyFiles, AMidiTakeOfMoreThan2000NotesIsAnalysedWhole) {
    // The take's notes as the MIDI input delivers them: 2,100 notes of 24
    // ticks (0.0625 s at 120) each.
    g.playWindow = static_cast<HWND>(window);
    ASSERT_EQ(DS_NewMidi(0, 120, 0), 0);
    for (int i = 0; i < 2100; ++i) {
        const BYTE on[3] = {0x90, BYTE(60 + i % 12), 100}, off[3] = {0x80, BYTE(60 + i % 12), 0};
        ASSERT_EQ(DS_DecodeRaw(3, on, i * 0.0625), 0);
        ASSERT_EQ(DS_DecodeRaw(3, off, i * 0.0625 + 0.0625), 0);
    }
    AnalyseMidiTake();
    const Entries e = MelodyEntries();
    ASSERT_EQ(e.size(), 2100u);
    EXPECT_EQ(e.back(), (std::pair<int, int>{60 + 2099 % 12, 24}));
    EXPECT_EQ(Clips(0).size(), 1u);
    EXPECT_TRUE(WaitFor(KE_MSG_TAKE_PROCESSED, 0));
}

}  // namespace

namespace {

// The analyser's and the melody library's entry points cleared for the
// test's length, as when Nolvari.dll or Dastrel.dll is missing.
struct Unbound {
    explicit Unbound(bool analyser, bool melodyLibrary) {
#define KEEP(ret, name, params) kept_##name = name;
        NOLVARI_ENTRY_POINTS(KEEP)
        DASTREL_ENTRY_POINTS(KEEP)
#undef KEEP
#define CLEAR(ret, name, params) name = nullptr;
        if (analyser) {
            NOLVARI_ENTRY_POINTS(CLEAR)
        }
        if (melodyLibrary) {
            DASTREL_ENTRY_POINTS(CLEAR)
        }
#undef CLEAR
    }
    ~Unbound() {
#define RESTORE(ret, name, params) name = kept_##name;
        NOLVARI_ENTRY_POINTS(RESTORE)
        DASTREL_ENTRY_POINTS(RESTORE)
#undef RESTORE
    }
#define SLOT(ret, name, params) decltype(name) kept_##name = nullptr;
    NOLVARI_ENTRY_POINTS(SLOT)
    DASTREL_ENTRY_POINTS(SLOT)
#undef SLOT
};

TEST_F(MelodyFiles, WithoutTheLibrariesEveryCallAnswersAndNothingCrashes) {
    const std::string melody = Write(MelodyFile(100, 3, 2, kPhrase));
    const singer::Take take = MakeTake("clean", 41, 2, 120);
    ASSERT_TRUE(singer::WriteWav(dir.path + "take.wav", take.pcm));
    const std::string wav = dir.path + "take.wav", out = dir.path + "out.mid";
    const uint32_t unavailable = 0x80004005u;
    int first = 0, last = 0;
    {
        Unbound gone(true, false);
        EXPECT_EQ(KE_LoadAudio(window, wav.c_str(), 0, 0, 120), 1u);  // the analyser is refused
        EXPECT_TRUE(Clips(0).empty());                                 // and the take is not merged
        EXPECT_EQ(KE_LoadMidiMelody(window, melody.c_str()), unavailable);
        EXPECT_EQ(LastDone(), unavailable);
        EXPECT_EQ(KE_GetMelodyBars(&first, &last), unavailable);
        EXPECT_EQ(KE_GetMelodyNotes(nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(KE_GetMelodyInfo(0, nullptr, 0), -1);
        EXPECT_EQ(KE_Save(window, 0x401, out.c_str(), 0), unavailable);
    }
    {
        Unbound gone(false, true);
        EXPECT_EQ(KE_LoadMidiMelody(window, melody.c_str()), unavailable);
        EXPECT_EQ(LastDone(), unavailable);
        ASSERT_EQ(KE_LoadAudio(window, wav.c_str(), 0, 0, 120), 0u);  // needs no melody library
        EXPECT_FALSE(MelodyEntries().empty());
        EXPECT_EQ(KE_Save(window, 0x401, out.c_str(), 0), unavailable);
    }
    // Bound again: all works.
    EXPECT_EQ(KE_LoadMidiMelody(window, melody.c_str()), 0u);
    EXPECT_EQ(MelodyEntries(), kPhrase);
}

}  // namespace
