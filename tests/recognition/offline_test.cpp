// KE_LoadAudio on generated sung takes written as files: the melody it leaves
// scores as the analyser alone does on the same take, the take becomes a
// clip of track 0, progress reaches the window; the analysis grid at the
// edges of its table; bad files, tempo 0 and cancels.
#include "recognition_fixture.h"

#include "export/export_state.h"
#include "tracks/track_model.h"

#include <atomic>
#include <cerrno>
#include <thread>

namespace {

class OfflineRecognition : public EngineTest {
protected:
    std::string WriteTake(const singer::Take& take, const std::string& name = "take.wav") {
        const std::string path = dir.path + name;
        EXPECT_TRUE(singer::WriteWav(path, take.pcm));
        return path;
    }
    static uint32_t TrackZeroTicks() {
        uint32_t end = 0;
        for (const AudioClip* c = audioTracks[0]->clips; c; c = c->next) end = c->endTick;
        return end;
    }
};

TEST_F(OfflineRecognition, SungTakesScoreAsTheAnalyserAloneAndBecomeTheVocalClip) {
    struct Case {
        const char* category;
        uint32_t seed;
        double minF;
    };
    const Case cases[] = {{"clean", 3, 0.8}, {"vibrato", 4, 0.6}, {"staccato", 5, 0.8}, {"bass", 6, 0.8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.category);
        const singer::Take take = MakeTake(c.category, c.seed);
        const std::string path = WriteTake(take);
        ASSERT_EQ(KE_LoadAudio(window, path.c_str(), 0, take.meter_code, take.tempo), 0u);
        const auto viaEngine = NotesOf(MelodyEntries(), take.tempo);
        const auto alone = AnalyserAlone(take);
        const double fEngine = singer::ScoreNotes(take.notes, viaEngine, false).f;
        const double fAlone = singer::ScoreNotes(take.notes, alone, false).f;
        EXPECT_GE(fEngine, fAlone - 0.02);
        EXPECT_GE(fEngine, c.minF);
        // Against each other: the same frames give (nearly) the same notes.
        EXPECT_GE(singer::ScoreNotes(alone, viaEngine, true).f, 0.95);

        // The song took the take's tempo and meter; the clip covers the take.
        NV_MelodyInfo info{};
        ASSERT_EQ(KE_GetMelodyInfo(NV_INFO_SUMMARY, &info, sizeof info), int(sizeof info));
        EXPECT_EQ(info.notes, int(viaEngine.size()));
        ASSERT_NE(audioTracks[0]->clips, nullptr);
        const double seconds = take.pcm.size() / 44100.0;
        EXPECT_NEAR(TrackZeroTicks(), seconds * take.tempo / 60.0 * 192.0, 3.0);

        // Progress: at every beat boundary, rising, within 0..100.
        const auto messages = Messages();
        int progress = 0;
        uintptr_t last = 0;
        for (const Message& m : messages) {
            if (m.id != KE_MSG_PROGRESS) continue;
            EXPECT_GE(m.wparam, last);
            EXPECT_LE(m.wparam, 100u);
            last = m.wparam, ++progress;
        }
        const int beats = int(seconds * take.tempo / 60.0);
        EXPECT_GE(progress, beats - 2);
        EXPECT_LE(progress, beats);
        EXPECT_GE(last, 90u);
    }
}

TEST_F(OfflineRecognition, FramesFollowTheGridAtTheEdgesOfItsTable) {
    // The analyser counts the frames it was fed; the generator's own framing
    // of the same samples is the reference (24, 48 or 72 a beat; meter 5 has
    // three beats).
    struct Case {
        int tempo, meter;
    };
    const Case cases[] = {{125, 0}, {124, 0}, {83, 1}, {82, 0}, {100, 5}, {60, 2}};
    const singer::Take take = MakeTake("clean", 9, 2, 100);
    const std::string path = WriteTake(take);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tempo " << c.tempo << " meter " << c.meter);
        ASSERT_EQ(KE_LoadAudio(window, path.c_str(), 0, c.meter, c.tempo), 0u);
        const size_t expected = singer::ForEachFrame(take.pcm.data(), take.pcm.size(), c.tempo, c.meter, [](const float*) {});
        EXPECT_EQ(KE_GetMelodyInfo(1 /* frame pitch */, nullptr, 0), int(expected));
    }
}

TEST_F(OfflineRecognition, BadInputFailsCleanly) {
    const singer::Take take = MakeTake("clean", 2, 2, 120);
    const std::string good = WriteTake(take);
    const std::string text = dir.path + "notes.txt", empty = dir.path + "empty.wav", tiny = dir.path + "tiny.wav";
    WriteFile(text, std::vector<uint8_t>(4000, 'x'));
    WriteFile(empty, {});
    ASSERT_TRUE(singer::WriteWav(tiny, std::vector<int16_t>(take.pcm.begin(), take.pcm.begin() + 3000)));
    struct Case {
        const char* what;
        std::string path;
        int tempo;
        uint32_t result;
        uintptr_t posted;  // wParam of 0x505, 0 = none expected
        bool clip;
    };
    const Case cases[] = {
        {"missing file", dir.path + "none.wav", 120, 1, 0xFFFFFFFFu, false},
        {"not audio", text, 120, 1, 0xFFFFFFFFu, false},
        {"empty file", empty, 120, 1, 0xFFFFFFFFu, false},
        // Under one FFT frame: no frame, an empty melody, the audio kept.
        {"shorter than a frame", tiny, 120, 0, 0, true},
        // Tempo 0 never reaches the grid: the analysis is refused.
        {"tempo 0", good, 0, 1, 0, false},
        {"tempo over the analyser's range", good, 5000, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KE_LoadAudio(window, c.path.c_str(), 0, 0, c.tempo), c.result);
        uintptr_t posted = 0;
        for (const Message& m : Messages())
            if (m.id == KE_MSG_DONE) posted = m.wparam;
        EXPECT_EQ(posted, c.posted);
        EXPECT_EQ(audioTracks[0]->clips != nullptr, c.clip);
        EXPECT_TRUE(MelodyEntries().empty());
    }
    EXPECT_GE(log.CountStartingWith("Create analyser error! TS=0, Tempo=0, FFT=%, FPB=72"), 1);
    EXPECT_GE(log.CountStartingWith("File "), 3);
    // And a good file still loads afterwards.
    EXPECT_EQ(KE_LoadAudio(window, good.c_str(), 0, 0, 120), 0u);
    EXPECT_FALSE(MelodyEntries().empty());
}

TEST_F(OfflineRecognition, CancelAtTheStartMiddleAndEnd) {
    const singer::Take take = MakeTake("clean", 7, 8, 90);
    const std::string path = WriteTake(take);
    // Before the call: nothing runs, so it is ignored and the load completes.
    EXPECT_EQ(KE_UserCanceled(), 0u);
    EXPECT_EQ(KE_LoadAudio(window, path.c_str(), 0, 0, 90), 0u);
    const Entries full = MelodyEntries();
    ASSERT_FALSE(full.empty());
    // After it: ignored too, and no flag is left for the next load.
    EXPECT_EQ(KE_UserCanceled(), 0u);
    EXPECT_EQ(gExport.cancelFlag.load(), 0);
    Messages();

    struct Case {
        const char* when;
        bool atFirstProgress;  // else as soon as the load accepts one (the conversion)
    };
    for (const Case c : {Case{"from the start", false}, Case{"in the middle", true}}) {
        SCOPED_TRACE(c.when);
        std::atomic<bool> done{false};
        std::thread canceller([&] {
            while (!done.load()) {
                if (c.atFirstProgress) {
                    uint32_t id = 0;
                    uintptr_t w = 0;
                    if (!kh_window_wait(window, 5, &id, &w, nullptr) || id != KE_MSG_PROGRESS) continue;
                }
                if (gExport.loadingFlag.load()) {
                    KE_UserCanceled();
                    return;
                }
            }
        });
        const uint32_t r = KE_LoadAudio(window, path.c_str(), 0, 0, 90);
        done = true;
        canceller.join();
        EXPECT_EQ(r, 0x8009u);
        EXPECT_EQ(gExport.cancelFlag.load(), 0);
        EXPECT_TRUE(MelodyEntries().empty());
        EXPECT_EQ(audioTracks[0]->clips, nullptr);
        Messages();
    }
    // The project is usable after a cancel.
    EXPECT_EQ(KE_LoadAudio(window, path.c_str(), 0, 0, 90), 0u);
    EXPECT_EQ(MelodyEntries(), full);
}

}  // namespace
