// The undo history of audio-track edits.  The host brackets an edit with
// KE_AddUndoBefore and KE_AddUndoAfter; a step holds snapshots of the named
// tracks' clip lists and volume, pan and level exponent (no audio: clips keep
// pointing into the source files).  Host thread only.
#pragma once

#include "tracks/track_model.h"

#include <cstdint>
#include <vector>

struct TrackSnapshot {
    uint32_t track = 0;
    float volume = 1.0f;
    float pan = 0.0f;
    float levelExponent = 0.0f;
    AudioClip* clips = nullptr;  // own deep copy
};

struct UndoStep {
    std::vector<TrackSnapshot*> before;
    std::vector<TrackSnapshot*> after;
};

// Snapshots the tracks named (a negative count: every track but track 0);
// numbers that name no track are skipped.
void TakeSnapshots(int32_t count, const int32_t* numbers, std::vector<TrackSnapshot*>& out);
// 0, or 1 when a snapshot names a track that does not exist (those before it stay restored).
int RestoreSnapshots(const std::vector<TrackSnapshot*>& snapshots);
// Inserts a track for every snapshot at its number; 1 at 65 tracks.
int RecreateTracks(const std::vector<TrackSnapshot*>& snapshots);
void FreeUndoStep(UndoStep* step);
// Empties the history and the analyser's.
void ClearUndo();
// Steps in the history and how many of them are applied.
size_t UndoStepCount();
size_t UndoCursor();

uint32_t AddUndoBefore(int32_t count, const int32_t* numbers);
uint32_t AddUndoAfter(int32_t count, const int32_t* numbers);
uint32_t CancelAddUndo();
uint32_t Undo(uint8_t direction);
