// The undo history of track edits: brackets, undo and redo of clip and
// parameter changes, of created and deleted tracks (with their track files
// moving to the new numbers), and the analyser's history for track 0.
#include "kestrune.h"

#include "../project/project_fixture.h"
#include "tracks/undo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The three fields the tests compare. The defaulted equality lets EXPECT_EQ check whole vectors of
// clips against a literal list.
struct Clip {
    uint32_t startTick, sourceStart, sourceEnd;
    bool operator==(const Clip&) const = default;
};

class Undo : public ModelFixture {
protected:
    // The analyser library is loaded for the NV_ calls. An ASSERT that fails in SetUp keeps the
    // test body from running.
    void SetUp() override {
        ModelFixture::SetUp();
        ASSERT_TRUE(LoadRuntimeLibrary(RuntimeLibrary::Analyser));
        // A mono source of 40,000 bytes, so that tracks can be built.
        WriteBytes(g.monoSourceFile, WaveFileBytes(1, TestSamples(20000, 1)));
    }
    // Tracks 1..n-1 get one clip each whose start tick is the track number x 100.
    void MakeTracks(int n) {
        while (int(audioTracks.size()) < n) ASSERT_NE(CreateTrack(), nullptr);
        // The loop begins at 0, so track 0 gets a clip at tick 0 as well. A second call adds the
        // missing tracks and writes the same clips into the old ones again: MakeTracks(4) after
        // MakeTracks(3) changes nothing but the count.
        for (int i = 0; i < n; ++i) SetClips(i, {{uint32_t(i * 100), 0, 4000}});
    }
    // Replaces the whole clip list of a track. The new clips belong to the track's list, and each
    // lasts 10 ticks whatever its source range is.
    void SetClips(int track, const std::vector<Clip>& clips) {
        AudioTrack* t = audioTracks[size_t(track)];
        FreeClipList(&t->clips);
        AudioClip** link = &t->clips;
        for (const Clip& c : clips) {
            *link = new AudioClip{0, c.startTick, c.startTick + 10, c.sourceStart, c.sourceEnd, nullptr};
            // `link` holds the address of the pointer to fill next, so clips are appended in the
            // given order with no special case for the first.
            link = &(*link)->next;
        }
    }
    // Copies the values out, so a result stays valid after an undo has replaced the list it came
    // from.
    std::vector<Clip> ClipsOf(int track) {
        std::vector<Clip> out;
        for (AudioClip* c = audioTracks[size_t(track)]->clips; c; c = c->next)
            out.push_back({c->startTick, c->sourceStart, c->sourceEnd});
        return out;
    }
    // The first clip's start tick of every track: which record sits where.
    std::vector<uint32_t> Order() {
        // A track without clips yields 0xFFFFFFFF instead of being left out, so that an index in
        // the result is still a track number.
        std::vector<uint32_t> out;
        for (AudioTrack* t : audioTracks) out.push_back(t->clips ? t->clips->startTick : 0xFFFFFFFFu);
        return out;
    }
    bool TrackFileExists(int i) {
        char path[kPathSize];
        TrackFilePath(i, path);
        return fs::exists(path);
    }
    // The record starts zeroed, so a call that fills nothing reads as no notes and no steps.
    NV_MelodyInfo Info() {
        NV_MelodyInfo info{};
        NV_GetMelodyInfo(NV_INFO_SUMMARY, &info, sizeof info);
        return info;
    }
};

// KE_Undo(1) steps back and KE_Undo(0) steps forward; both return 0 for a step made and 1 for
// none.
TEST_F(Undo, EndsOfTheHistoryAndUnopenedBracketsChangeNothing) {
    MakeTracks(2);
    EXPECT_EQ(KE_Undo(1), 1u);
    EXPECT_EQ(KE_Undo(0), 1u);
    const int32_t one[] = {1};
    // Closing or cancelling without an open bracket returns 0 and yet adds no step, so the result
    // alone does not tell that something was recorded.
    EXPECT_EQ(KE_AddUndoAfter(1, one), 0u) << "no bracket open";
    EXPECT_EQ(KE_CancelAddUndo(), 0u);
    EXPECT_EQ(UndoStepCount(), 0u);
    ASSERT_EQ(KE_AddUndoBefore(1, one), 0u);
    ASSERT_EQ(KE_AddUndoAfter(1, one), 0u);
    EXPECT_EQ(KE_Undo(0), 1u) << "redo right after a bracket";
}

TEST_F(Undo, ClipsAndParametersOfATrackComeBackAndItsFileIsRebuilt) {
    MakeTracks(2);
    AudioTrack* t = audioTracks[1];
    t->volume = 0.5f;
    t->pan = -0.25f;
    t->levelExponent = 0.1f;
    // Built before the bracket opens, so that the undo has a stream and a file to discard.
    ASSERT_EQ(BuildTrackStream(1), 0);
    ASSERT_TRUE(TrackFileExists(1));
    const int32_t one[] = {1, 9};  // 9 names no track: skipped
    KE_AddUndoBefore(2, one);
    SetClips(1, {{100, 0, 4000}, {900, 8000, 9000}});
    t->volume = 0.8f;
    t->pan = 0.5f;
    KE_AddUndoAfter(1, one);
    EXPECT_EQ(UndoCursor(), 1u);

    ASSERT_EQ(KE_Undo(1), 0u);
    EXPECT_EQ(ClipsOf(1), (std::vector<Clip>{{100, 0, 4000}}));
    // `t` is read again after the undo, so the test relies on the old values being put back into
    // the same track record. They are copied, not computed, hence the exact comparison.
    EXPECT_EQ(t->volume, 0.5f);
    EXPECT_EQ(t->pan, -0.25f);
    EXPECT_EQ(t->levelExponent, 0.1f);
    EXPECT_EQ(t->stream, 0u);
    EXPECT_FALSE(TrackFileExists(1)) << "rebuilt at the next play";
    ASSERT_EQ(KE_Undo(0), 0u);
    EXPECT_EQ(ClipsOf(1).size(), 2u);
    EXPECT_EQ(t->volume, 0.8f);
    // After the redo the track is built afresh; its second clip ends at byte 9,000, well inside
    // the 40,000 of the source.
    EXPECT_EQ(BuildTrackStream(1), 0);
}

TEST_F(Undo, CreatedAndDeletedTracksMoveBackToTheirNumbers) {
    struct Case {
        const char* name;
        std::vector<int32_t> named;  // tracks the host deletes (in this order), or creates
        bool created;
        // The order without the named tracks: what the host's deletions leave, but in the created
        // case what the undo leaves.
        std::vector<uint32_t> afterEdit;
    } cases[] = {
        {"the host created track 3", {3}, true, {0, 100, 200}},
        {"the host deleted tracks 2 and 3, named in that order", {2, 3}, false, {0, 100, 400}},
        {"the same named 3, 2", {3, 2}, false, {0, 100, 400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearProject(true);
        WriteBytes(g.monoSourceFile, WaveFileBytes(1, TestSamples(20000, 1)));
        if (c.created) {
            MakeTracks(3);
            KE_AddUndoBefore(0, nullptr);  // the host creates a track inside the bracket
            MakeTracks(4);
            // A created track is named when the bracket closes, as it has no number before;
            // deleted tracks are named when it opens, while they still exist.
            KE_AddUndoAfter(int32_t(c.named.size()), c.named.data());
            const std::vector<uint32_t> full = Order();
            ASSERT_EQ(KE_Undo(1), 0u) << "undo deletes it";
            EXPECT_EQ(Order(), c.afterEdit);
            ASSERT_EQ(KE_Undo(0), 0u) << "redo re-creates it";
            EXPECT_EQ(Order(), full);
            continue;
        }
        MakeTracks(5);
        for (int i = 1; i < int(audioTracks.size()); ++i) ASSERT_EQ(BuildTrackStream(i), 0);
        const std::vector<uint32_t> full = Order();
        KE_AddUndoBefore(int32_t(c.named.size()), c.named.data());
        std::vector<int32_t> down = c.named;
        // Deleting from the highest number down keeps the lower numbers valid. With 2 first, the
        // old track 3 would become 2 and the next call would remove the old track 4, leaving {0,
        // 100, 300}.
        std::sort(down.rbegin(), down.rend());
        for (int32_t n : down) DeleteTrack(n);
        KE_AddUndoAfter(0, nullptr);
        ASSERT_EQ(Order(), c.afterEdit);
        ASSERT_TRUE(TrackFileExists(2)) << "track 4's file moved to 2";

        ASSERT_EQ(KE_Undo(1), 0u);
        EXPECT_EQ(Order(), full);
        EXPECT_TRUE(TrackFileExists(4)) << "the built track moved back up with its file";
        EXPECT_FALSE(TrackFileExists(2)) << "re-created tracks are unbuilt";
        EXPECT_EQ(audioTracks[4]->stream != 0, true);
        // The redo must not depend on the order the tracks were named in: the case {2, 3} would
        // show a redo that deletes 2 first.
        ASSERT_EQ(KE_Undo(0), 0u);
        EXPECT_EQ(Order(), c.afterEdit) << "redo deletes the same two tracks, not a later one";
    }
}

TEST_F(Undo, ANewBracketDropsTheRedoTailAndSnapshotsOfMissingTracksFail) {
    MakeTracks(3);
    const int32_t two[] = {2};
    for (uint32_t tick : {1000u, 2000u, 3000u}) {
        KE_AddUndoBefore(1, two);
        SetClips(2, {{tick, 0, 100}});
        KE_AddUndoAfter(1, two);
    }
    ASSERT_EQ(KE_Undo(1), 0u);
    ASSERT_EQ(KE_Undo(1), 0u);
    // Two of three steps are undone, which leaves the state after the first bracket, tick 1000.
    EXPECT_EQ(ClipsOf(2), (std::vector<Clip>{{1000, 0, 100}}));
    KE_AddUndoBefore(-1, nullptr);  // every track but 0
    // Opening the bracket already cuts the tail: one step kept plus the new one makes 2, before
    // KE_AddUndoAfter is called.
    EXPECT_EQ(UndoStepCount(), 2u);
    KE_AddUndoAfter(-1, nullptr);
    EXPECT_EQ(KE_Undo(0), 1u) << "the undone steps are gone";

    // Cancelling also works on a bracket that has been closed: it takes the newest step away and
    // the cursor is back at 1, behind the first step.
    ASSERT_EQ(KE_CancelAddUndo(), 0u);
    EXPECT_EQ(UndoCursor(), 1u);
    DeleteTrack(2);  // outside the history
    EXPECT_EQ(KE_Undo(1), 1u) << "its snapshot names a track that no longer exists";
    // The failed undo still moves the cursor, so the same step is not tried again by the next
    // call.
    EXPECT_EQ(UndoCursor(), 0u);
}

TEST_F(Undo, BracketsOfTrack0AloneStepTheAnalysersHistory) {
    const uint8_t pitches[] = {60, 62};
    const uint16_t durations[] = {192, 192};
    ASSERT_EQ(NV_CreateAnalyser(120, 0, 0, 192), NV_OK);
    ASSERT_EQ(NV_MidiAnalysis(2, pitches, durations), NV_OK);
    ASSERT_EQ(NV_MergeMelody(0, 0), NV_OK);
    NV_DestroyAnalyser();
    // Reset after the merge, so that the undo_steps counted below come from the brackets alone.
    // The merged melody outlives the analyser that made it.
    NV_ResetUndo();
    const int32_t zero[] = {0};
    const int32_t zeroAndOne[] = {0, 1};
    MakeTracks(2);
    KE_AddUndoBefore(2, zeroAndOne);
    KE_AddUndoAfter(2, zeroAndOne);
    EXPECT_EQ(Info().undo_steps, 0) << "two tracks: not the analyser's";
    // Naming track 0 and nothing else is what hands the bracket to the analyser; the edit must
    // fall between the two calls to become its step.
    KE_AddUndoBefore(1, zero);
    NV_MoveMelody(0, 1, 0, 6);  // the edit clears bar 0's notes
    KE_AddUndoAfter(1, zero);
    EXPECT_EQ(Info().undo_steps, 1);
    EXPECT_EQ(Info().notes, 0);
    ASSERT_EQ(KE_Undo(1), 0u);
    EXPECT_EQ(Info().notes, 2) << "the analyser undid its step too";
    ASSERT_EQ(KE_Undo(0), 0u);
    EXPECT_EQ(Info().notes, 0);
    // Clearing the project empties both histories, the engine's and the analyser's.
    ClearProject(true);
    EXPECT_EQ(UndoStepCount(), 0u);
    EXPECT_EQ(Info().undo_steps, 0);
}

}  // namespace
