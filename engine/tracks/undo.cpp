/*
 * Keeps a linear undo history in which the steps below the cursor are applied and those from it
 * upward can be redone. AddUndoBefore drops the redoable steps and opens a new one, the caller
 * edits, then AddUndoAfter completes that same last step. Undo moves the cursor by one and puts
 * one side of the step back. When one side is empty the step created or deleted tracks, so it is
 * replayed by deleting or recreating them instead.
 */
#include "tracks/undo.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "core/workspace.h"
#include "playback/device_link.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// Owns its steps, oldest first; whatever leaves it goes through FreeUndoStep.
std::vector<UndoStep*> history;
size_t cursor = 0;  // steps applied

// `link` points at the pointer to fill next, so the order is kept and the first clip needs no
// special case. Each copy's `next` is cleared because the copied value still points into the
// source list. An empty list gives null.
AudioClip* CopyClips(const AudioClip* from) {
    AudioClip* head = nullptr;
    AudioClip** link = &head;
    for (; from; from = from->next) {
        *link = new AudioClip(*from);
        (*link)->next = nullptr;
        link = &(*link)->next;
    }
    return head;
}

// The clip lists are raw pointers, so each is freed before the snapshot that holds it.
void FreeSnapshots(std::vector<TrackSnapshot*>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        FreeClipList(&(*it)->clips);
        delete *it;
    }
    list.clear();
}

// Only a step of this form is passed on to NV_AddUndo and NV_Undo. A negative count skips track 0,
// so it must have been named explicitly.
bool IsTrackZeroAlone(const UndoStep* s) {
    return s->before.size() == 1 && s->after.size() == 1 && s->before[0]->track == 0 && s->after[0]->track == 0;
}

// Deletes the tracks of the snapshots.  Each deletion renumbers the tracks
// after it, so they go from the highest number down: every number still
// names the track it was taken from.  1 when one of them no longer exists.
int DeleteSnapshotTracks(const std::vector<TrackSnapshot*>& snapshots) {
    std::vector<uint32_t> numbers;
    for (const TrackSnapshot* s : snapshots) numbers.push_back(s->track);
    // Sorting through reverse iterators gives descending order: 2, 5, 3 becomes 5, 3, 2.
    std::sort(numbers.rbegin(), numbers.rend());
    for (uint32_t n : numbers) {
        if (!TrackAt(static_cast<int>(n))) return 1;
        DeleteTrack(static_cast<int>(n));
    }
    return 0;
}

// Moves built track j to number j + 1: its file to the new name, its stream
// reopened from there, its segments renumbered.
void MoveTrackUp(int j) {
    AudioTrack* t = audioTracks[static_cast<size_t>(j)];
    if (!t->stream) return;
    // The stream was opened on the file about to be renamed, so it has to let go first.
    BASS_StreamFree(t->stream);
    char from[kPathSize];
    char to[kPathSize];
    TrackFilePath(j, from);
    TrackFilePath(j + 1, to);
    // On Windows rename fails when the target exists, so a leftover file is removed.
    std::remove(to);
    if (std::rename(from, to) != 0) LogLine("rename %d to %d error=%d\n", j, j + 1, errno);
    t->stream = BASS_StreamCreateFile(FALSE, to, 0, 0, SampleFormatFlag() | g.fileStreamFlag | BASS_STREAM_DECODE);
    for (PlaySegment* s = t->segments; s; s = s->next) s->track = static_cast<uint32_t>(j + 1);
}

}  // namespace

size_t UndoStepCount() { return history.size(); }
size_t UndoCursor() { return cursor; }

// Appends to `out`, which then owns the snapshots. A zero count, or a positive one with null
// `numbers`, adds nothing, and Undo gives such an empty side a meaning of its own.
void TakeSnapshots(int32_t count, const int32_t* numbers, std::vector<TrackSnapshot*>& out) {
    std::vector<int32_t> list;
    if (count < 0) {
        for (size_t i = 1; i < audioTracks.size(); ++i) list.push_back(static_cast<int32_t>(i));
    } else if (numbers) {
        list.assign(numbers, numbers + count);
    }
    for (int32_t n : list) {
        AudioTrack* t = TrackAt(n);
        if (!t) continue;
        out.push_back(new TrackSnapshot{static_cast<uint32_t>(n), t->volume, t->pan, t->levelExponent, CopyClips(t->clips)});
    }
}

int RestoreSnapshots(const std::vector<TrackSnapshot*>& snapshots) {
    for (const TrackSnapshot* s : snapshots) {
        AudioTrack* t = TrackAt(static_cast<int>(s->track));
        if (!t) return 1;
        // Segments, stream and stream file go together with the old clips, so nothing built from
        // them remains beside the restored ones.
        FreeSegmentList(&t->segments);
        FreeClipList(&t->clips);
        if (t->stream) {
            BASS_StreamFree(t->stream);
            t->stream = 0;
            char path[kPathSize];
            TrackFilePath(static_cast<int>(s->track), path);
            std::remove(path);
        }
        t->volume = s->volume;
        t->pan = s->pan;
        t->levelExponent = s->levelExponent;
        // A copy again, because the step keeps its own clips for the next undo or redo.
        t->clips = CopyClips(s->clips);
    }
    return 0;
}

int RecreateTracks(const std::vector<TrackSnapshot*>& snapshots) {
    // Lowest number first, so that each track lands where it was taken from.
    std::vector<const TrackSnapshot*> order(snapshots.begin(), snapshots.end());
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->track < b->track; });
    for (const TrackSnapshot* s : order) {
        // Checked before each insertion; tracks inserted earlier in the loop stay when the limit
        // is reached.
        if (audioTracks.size() >= static_cast<size_t>(kMaxTracks)) return 1;
        auto* t = new AudioTrack;
        t->mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE | SampleFormatFlag());
        t->volume = s->volume;
        t->pan = s->pan;
        t->levelExponent = s->levelExponent;
        t->clips = CopyClips(s->clips);
        const size_t k = s->track;
        const size_t n = audioTracks.size();
        if (k < n) {
            // Highest first, and before the insertion while indexes still match file numbers. With
            // 5 tracks and k = 3, track 4 moves to 5, then 3 to 4; the other way round, file 4
            // would be overwritten before it had moved.
            for (size_t j = n; j-- > k;) MoveTrackUp(static_cast<int>(j));
            audioTracks.insert(audioTracks.begin() + static_cast<long>(k), t);
        } else {
            audioTracks.push_back(t);
        }
    }
    return 0;
}

void FreeUndoStep(UndoStep* step) {
    if (!step) return;
    FreeSnapshots(step->before);
    FreeSnapshots(step->after);
    delete step;
}

void ClearUndo() {
    cursor = 0;
    while (!history.empty()) {
        FreeUndoStep(history.back());
        history.pop_back();
    }
    history.shrink_to_fit();
    if (IsBound(NV_ResetUndo)) NV_ResetUndo();
}

// With five steps and the cursor at 3, the last two are freed, the new step becomes the fourth and
// the cursor moves to 4. The step counts as applied from here on, before its after side exists.
uint32_t AddUndoBefore(int32_t count, const int32_t* numbers) {
    auto* step = new UndoStep;
    while (history.size() > cursor) {
        FreeUndoStep(history.back());
        history.pop_back();
    }
    TakeSnapshots(count, numbers, step->before);
    history.push_back(step);
    ++cursor;
    return 0;
}

uint32_t AddUndoAfter(int32_t count, const int32_t* numbers) {
    if (history.empty()) return 0;  // no bracket was opened
    UndoStep* step = history.back();
    TakeSnapshots(count, numbers, step->after);
    // Reached only once both sides are filled, since the test needs one snapshot in each.
    if (IsTrackZeroAlone(step) && IsBound(NV_AddUndo)) NV_AddUndo();
    return 0;
}

// Removes the last step. Redoable steps that AddUndoBefore dropped do not come back.
uint32_t CancelAddUndo() {
    if (history.empty()) return 0;
    FreeUndoStep(history.back());
    history.pop_back();
    // The cursor counts applied steps; a cancelled bracket below it was one.
    if (cursor > history.size()) cursor = history.size();
    return 0;
}

// Nonzero undoes, zero redoes; 1 when there is no step that way. The cursor moves before the step
// is applied and stays moved if applying it fails.
uint32_t Undo(uint8_t direction) {
    UndoStep* step = nullptr;
    if (direction) {
        if (cursor == 0) return 1;
        step = history[--cursor];
    } else {
        if (cursor == history.size()) return 1;
        step = history[cursor++];
    }
    // Nothing before means the step created tracks: undo deletes them, redo builds them from the
    // after side.
    if (step->before.empty()) return direction ? DeleteSnapshotTracks(step->after) : RecreateTracks(step->after);
    // Nothing after means the step deleted tracks, so the two actions swap.
    if (step->after.empty()) return direction ? RecreateTracks(step->before) : DeleteSnapshotTracks(step->before);
    int r = RestoreSnapshots(direction ? step->before : step->after);
    if (IsTrackZeroAlone(step) && IsBound(NV_Undo)) NV_Undo(direction);
    return static_cast<uint32_t>(r);
}
