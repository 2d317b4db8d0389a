// The live path: a sung take captured through the virtual capture device
// into track 0 while the recognition worker follows the take file.  The
// melody grows during the take, the worker merges it and the take's audio at
// the stop, and the same audio analysed offline gives the same notes.
#include "recognition_fixture.h"

#include "core/lifecycle.h"
#include "core/module_state.h"
#include "melody/recognition.h"
#include "tracks/track_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

constexpr double kSpeed = 4.0;  // the virtual devices' clock against real time

class LiveRecognition : public EngineTest {
protected:
    void SetUp() override {
        take = MakeTake("clean", 31, 4, 100);
        std::vector<int16_t> capture = take.pcm;
        capture.resize(capture.size() + 2 * 44100, 0);
        const std::string path = dir.path + "capture.wav";
        ASSERT_TRUE(singer::WriteWav(path, capture));
        setenv("KESTRUNE_CAPTURE_WAV", path.c_str(), 1);
        setenv("KESTRUNE_VIRTUAL_SPEED", "4", 1);
        EngineTest::SetUp();
        int32_t out = 1, outCh = -1, in = 0, inCh = -1;
        ASSERT_EQ(KE_SetIODevice(&out, &outCh, &in, &inCh), 0u);
        ASSERT_EQ(KE_SetTempo(take.tempo), 0u);
    }
    // The capture variables stay set: the run-time libraries read them from
    // threads that may outlive the engine's tear-down.
    static void WaitSongSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s / kSpeed)); }
    singer::Take take;
};

TEST_F(LiveRecognition, TheMelodyGrowsDuringTheTakeAndMatchesTheOfflineAnalysis) {
    ASSERT_EQ(KE_AudioRecord(window, 0, 0, 0, 0, 0), 0u);
    const double seconds = take.pcm.size() / 44100.0;
    const auto started = std::chrono::steady_clock::now();
    WaitSongSeconds(seconds * 0.6);
    // Mid-take the open run's notes are readable.  The worker follows the
    // take file as fast as the machine lets it: a starved one may not have
    // analysed anything yet, so the take runs on (into the capture's silence,
    // then its repeat) until the first notes show, for up to a minute.
    size_t midway = MelodyEntries().size();
    for (int i = 0; i < 6000 && midway == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        midway = MelodyEntries().size();
    }
    EXPECT_GT(midway, 0u) << "no note readable while the take runs";
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * kSpeed;
    WaitSongSeconds(std::max(0.0, seconds + 1.5 - waited));
    ASSERT_EQ(KE_Stop(), 0u);
    std::vector<Message> seen;
    ASSERT_TRUE(WaitFor(KE_MSG_TAKE_PROCESSED, 10000, &seen));
    // The worker logs its exit just after posting 0x509.
    for (int i = 0; i < 100 && !log.HasLine("Recognition thread exit.\n"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(log.HasLine("Recognition thread exit.\n"));
    const Entries live = MelodyEntries();
    EXPECT_GT(live.size(), midway);
    ASSERT_NE(audioTracks[0]->clips, nullptr);

    // The vocal track's audio is the take: the first take became the source file.
    const std::string copy = dir.path + "take-copy.wav";
    std::filesystem::copy_file(g.monoSourceFile, copy);
    ASSERT_EQ(KE_LoadAudio(window, copy.c_str(), 0, 0, take.tempo), 0u);
    const Entries offline = MelodyEntries();
    EXPECT_GE(singer::ScoreNotes(NotesOf(offline, take.tempo), NotesOf(live, take.tempo), true).f, 0.95);
    // And it is the sung melody, after the take's lead-in.
    const auto notes = NotesOf(live, take.tempo);
    int sounding = 0;
    for (const auto& n : take.notes) sounding += n.pitch > 0;
    EXPECT_GE(int(notes.size()), sounding * 8 / 10);
}

TEST_F(LiveRecognition, TearDownDuringATakeLetsTheWorkerFinishFirst) {
    ASSERT_EQ(KE_AudioRecord(window, 0, 0, 0, 0, 0), 0u);
    WaitSongSeconds(3.0);
    // The worker merges on its own thread after the stop: the libraries and
    // tracks may go only once it is done.
    EXPECT_EQ(KE_DestroyObjects(), 0u);
    EXPECT_TRUE(log.HasLine("Recognition thread exit.\n"));
    EXPECT_TRUE(WaitFor(KE_MSG_TAKE_PROCESSED, 0));
}

int RefuseRun(int, int, int, int) { return 1; }

// Without an analyser the worker still follows the take to its end and the
// take's audio becomes the vocal clip, as a take without recognition does:
// only the melody is missing.
TEST_F(LiveRecognition, WithoutAnAnalyserTheTakeIsStillMergedAsAClip) {
    struct Case {
        const char* what;
        bool unbound;  // Nolvari.dll missing, or present and refusing the run
    };
    const Case cases[] = {{"missing analyser", true}, {"analyser refusing the run", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearProject(true);  // no clip and no source file from the case before
        ASSERT_EQ(audioTracks[0]->clips, nullptr);
        const int refusals = log.CountStartingWith("Create analyser error!");
        const auto keptCreate = NV_CreateAnalyser;
        const auto keptFrame = NV_FrameAnalysis;
        if (c.unbound) NV_CreateAnalyser = nullptr, NV_FrameAnalysis = nullptr;
        else NV_CreateAnalyser = RefuseRun;
        ASSERT_EQ(KE_AudioRecord(window, 0, 0, 0, 0, 0), 0u);
        WaitSongSeconds(3.0);
        ASSERT_EQ(KE_Stop(), 0u);
        EXPECT_TRUE(WaitFor(KE_MSG_TAKE_PROCESSED, 10000));
        for (int i = 0; i < 200 && RecognitionRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        NV_CreateAnalyser = keptCreate, NV_FrameAnalysis = keptFrame;
        EXPECT_EQ(log.CountStartingWith("Create analyser error!"), refusals + 1);
        const AudioClip* clip = audioTracks[0]->clips;
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(clip->source, 0);
        EXPECT_GT(clip->sourceEnd - clip->sourceStart, 88200u);  // more than a second of the take
        EXPECT_TRUE(std::filesystem::exists(g.monoSourceFile));
        EXPECT_TRUE(MelodyEntries().empty());
    }
}

}  // namespace

namespace {

// Takes into the vocal track over a song keep to their punch range: the sung
// audio lands in track 0 at its bars whatever the punch-in, and the live
// melody covers those bars only and is the melody of the same audio analysed
// offline.
class VocalTakeRange : public EngineTest {
protected:
    static constexpr int kTempo = 120;  // a bar is 2 s, 768 ticks
    static constexpr uint32_t kBarBytes = 2 * 88200;
    void SetUp() override {
        take = MakeTake("clean", 7, 4, kTempo);
        setenv("KESTRUNE_VIRTUAL_SPEED", "4", 1);
        EngineTest::SetUp();
        int32_t out = 1, outCh = -1, in = 0, inCh = -1;
        ASSERT_EQ(KE_SetIODevice(&out, &outCh, &in, &inCh), 0u);
    }
    // A fresh project with a silent song of 16 bars that keeps the time.
    void NewSong() {
        ClearProject(true);
        ASSERT_EQ(KE_SetTempo(kTempo), 0u);
        const std::vector<uint8_t> song = singer::SilentSong(16, kTempo);
        ASSERT_EQ(KE_LoadCompose(0, song.data(), int32_t(song.size()), 0, "/usr/share/sounds/sf2/TimGM6mb.sf2"), 0u);
    }
    // The clip's audio as a WAV of its own.
    std::string ClipWav(const AudioClip& clip) {
        const std::vector<uint8_t> source = ReadFile(g.monoSourceFile);
        std::vector<int16_t> pcm;
        for (uint32_t b = clip.sourceStart; b + 1 < clip.sourceEnd && 44 + b + 1 < source.size(); b += 2)
            pcm.push_back(int16_t(source[44 + b] | source[44 + b + 1] << 8));
        const std::string path = dir.path + "clip.wav";
        EXPECT_TRUE(singer::WriteWav(path, pcm));
        return path;
    }
    singer::Take take;
};

TEST_F(VocalTakeRange, TheTakeAndItsLiveMelodyKeepToThePunchedBars) {
    struct Case {
        const char* what;
        int punchIn, punchOut;  // bars from the song's start (0 = its first bar)
    };
    const Case cases[] = {
        {"a free take from the song's start, punched out after three bars", 0, 3},
        {"punched in at the third bar", 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewSong();
        // The singing starts at the punch-in and goes on past the punch-out
        // (the capture loops): what the take holds past its range shows.
        std::vector<int16_t> capture(size_t(c.punchIn) * kBarBytes / 2, 0);
        capture.insert(capture.end(), take.pcm.begin(), take.pcm.end());
        const std::string path = dir.path + "capture.wav";
        ASSERT_TRUE(singer::WriteWav(path, capture));
        setenv("KESTRUNE_CAPTURE_WAV", path.c_str(), 1);
        const int ons = log.CountStartingWith("Record ON");
        ASSERT_EQ(KE_AudioRecord(window, 0, 0, c.punchIn, c.punchOut, 0), 0u);
        // Two bars past the punch-out before the stop.
        std::this_thread::sleep_for(std::chrono::duration<double>((c.punchOut + 2) * 2.0 / kSpeed));
        ASSERT_EQ(KE_Stop(), 0u);
        ASSERT_TRUE(WaitFor(KE_MSG_TAKE_PROCESSED, 10000));
        for (int i = 0; i < 200 && RecognitionRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(log.CountStartingWith("Record ON"), ons + 1) << "the record gate never opened";

        // The audio: one clip at the punch-in, no longer than the range, that holds the singing.
        const AudioClip* clip = audioTracks[0]->clips;
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(clip->startTick, uint32_t(c.punchIn) * 768u);
        const uint32_t bytes = clip->sourceEnd - clip->sourceStart;
        EXPECT_LE(bytes, uint32_t(c.punchOut - c.punchIn) * kBarBytes);
        EXPECT_GE(bytes, uint32_t(c.punchOut - c.punchIn) * kBarBytes - 88200 / 10);
        const std::string wav = ClipWav(*clip);
        std::vector<int16_t> audio;
        int rate = 0;
        ASSERT_TRUE(singer::ReadWav(wav, audio, &rate));
        int peak = 0;
        for (int16_t v : audio) peak = std::max(peak, std::abs(int(v)));
        EXPECT_GT(peak, 2000) << "the take is silent";

        // The live melody: the sung notes, inside the punched bars only.
        const double from = c.punchIn * 2.0, to = c.punchOut * 2.0;  // seconds
        const auto live = NotesOf(MelodyEntries(), kTempo);
        EXPECT_GE(live.size(), 3u);
        for (const auto& n : live) {
            EXPECT_GE(n.onset, from - 1e-9);
            EXPECT_LE(n.offset, to + 1e-9);
        }
        // And the offline melody of the take's audio, note for note, onsets
        // within one analysis frame (48 frames a beat at 120).
        ASSERT_EQ(KE_LoadAudio(window, wav.c_str(), 0, 0, kTempo), 0u);
        const auto offline = NotesOf(MelodyEntries(), kTempo);
        ASSERT_EQ(live.size(), offline.size());
        const double frame = 60.0 / kTempo / 48;
        for (size_t i = 0; i < live.size(); ++i) {
            EXPECT_EQ(live[i].pitch, offline[i].pitch) << "note " << i;
            EXPECT_NEAR(live[i].onset - from, offline[i].onset, frame + 1e-9) << "note " << i;
        }
    }
}

}  // namespace

namespace {

class LiveMidiTake : public EngineTest {};

TEST_F(LiveMidiTake, APlayedTakesNotesBecomeTheMelodyAndAClipOfTrackZero) {
    // Two seconds of rest (the free take's punch-in comes after half a bar,
    // a second at 120), then eight eighth notes.
    Entries played = {{0, 768}};
    for (int i = 0; i < 8; ++i) played.push_back({60 + 2 * i, 96});
    const std::string path = dir.path + "played.mid";
    WriteFile(path, MelodyFile(120, 4, 2, played));
    setenv("KESTRUNE_MIDI_IN_FILE", path.c_str(), 1);
    int32_t out = 1, outCh = -1, in = 0x40000, inCh = 0;
    ASSERT_EQ(KE_SetIODevice(&out, &outCh, &in, &inCh), 0u);
    ASSERT_EQ(KE_SetTempo(120), 0u);
    ASSERT_EQ(KE_AudioRecord(window, 0, 0, 0, 0, 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(4300));
    ASSERT_EQ(KE_Stop(), 0u);
    EXPECT_TRUE(WaitFor(KE_MSG_TAKE_PROCESSED, 0));
    unsetenv("KESTRUNE_MIDI_IN_FILE");
    std::vector<int> pitches;
    for (auto [p, d] : MelodyEntries())
        if (p) pitches.push_back(p);
    EXPECT_EQ(pitches, (std::vector<int>{60, 62, 64, 66, 68, 70, 72, 74}));
    EXPECT_NE(audioTracks[0]->clips, nullptr);  // the melody rendered as the take
}

}  // namespace
