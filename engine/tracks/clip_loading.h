// Loading an audio file into a track: the file is decoded, converted to
// 44,100 Hz 16-bit PCM, appended to the mono or stereo source file, and one
// clip pointing at it is placed at a song position.  Also the clip-list
// operations that placing needs.  Host thread only; KE_UserCanceled may set
// the cancel flag from another thread while a load copies.
#pragma once

#include "tracks/track_model.h"

#include <cstdint>

// Modes of InsertClip: 2 insert (later clips shift right), 5 (and 4)
// overwrite, any other value places the clip only.
constexpr int32_t kClipInsert = 2;
constexpr int32_t kClipMove = 4;
constexpr int32_t kClipOverwrite = 5;

// KE_AudioLoad: the length of the loaded audio in bars, or -1.0 when the
// track does not exist, the file cannot be decoded, the source file cannot be
// opened or would outgrow its 32-bit size fields, the user cancelled, or the
// decoder stalled.  end <= 0 loads the whole file.  A failed load changes no
// clip list.  (A load into track 0 does not start the melody analysis of the
// file until the analysis subsystem exists.)
double AudioLoad(int32_t track, double startBars, double endBars, const char* file);

// Places `clip` in the list (taking ownership), or applies a cut marker
// (source -1, freed afterwards).
void InsertClip(AudioClip** list, AudioClip* clip, int32_t mode);
// Trims overlaps, merges clips that continue each other in ticks and bytes,
// drops clips shorter than the minimum length.
void NormaliseClips(AudioClip** list);
