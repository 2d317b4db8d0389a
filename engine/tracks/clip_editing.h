// The clip-list edits: placing a clip (or a cut marker) in a track's list,
// cutting a tick range out of a track, tidying a list after an edit, and the
// bar-range copy, move, insert and delete of KE_AudioMove.  They change only
// clip lists; a track whose clips changed has its stream freed so that it is
// rebuilt from the clips when next needed.  Host thread only (the host stops
// playback before it edits tracks).
#pragma once

#include "tracks/track_model.h"

#include <cstdint>

// Modes of InsertClip and KE_AudioMove.  InsertClip: 2 insert (later clips
// shift right), 5 and 4 overwrite, any other value places the clip only.
constexpr int32_t kClipInsert = 2;
constexpr int32_t kClipDeleteClose = 3;
constexpr int32_t kClipMove = 4;
constexpr int32_t kClipOverwrite = 5;
constexpr int32_t kClipDeleteGap = 6;

// Places `clip` in the list (taking ownership), or applies a cut marker
// (source -1: its range is removed in overwrite mode, inserted as silence in
// insert mode; the marker itself is freed).
void InsertClip(AudioClip** list, AudioClip* clip, int32_t mode);
// Trims overlaps, merges clips that continue each other (same source, at most
// 7 ticks and 0 to 999 source bytes apart), drops clips shorter than the
// minimum length.
void NormaliseClips(AudioClip** list);
// Removes [start, end) (bars; end < 0 = to the end of the last clip) from the
// track; mode 3 moves the later clips left to close the gap.  Nothing happens
// for a number naming no track, a track without clips or an empty range.
void CutClipRange(int32_t track, double startBars, double endBars, int32_t mode);

// KE_AudioMove.  1 when a non-negative track number names no track.  The copy
// modes (2, 4, 5) with a negative destination change nothing and return 0.
// Negative bar positions count as 0.  Edits of track 0 are passed on to the
// melody analyser.
uint32_t AudioMove(int32_t dst, double dstPos, int32_t src, double srcStart, double srcEnd, int32_t mode);

// Frees the track's stream (0 afterwards) so that it is rebuilt from the clips.
void DropTrackStream(AudioTrack* t);
