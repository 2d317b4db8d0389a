// Loading an audio file into a track: the file is decoded, converted to
// 44,100 Hz 16-bit PCM, appended to the mono or stereo source file, and one
// clip pointing at it is placed at a song position.  Host thread only; KE_UserCanceled may set
// the cancel flag from another thread while a load copies.
#pragma once

#include "tracks/clip_editing.h"

#include <cstdint>

// KE_AudioLoad: the length of the loaded audio in bars, or -1.0 when the
// track does not exist, the file cannot be decoded, the source file cannot be
// opened or would outgrow its 32-bit size fields, the user cancelled, or the
// decoder stalled, or for end > 0 not after start.  end <= 0 loads the whole
// file; a negative start counts as 0.  A file that decodes only in part (a
// truncated WAV) loads the part that decodes.  A failed load changes no
// clip list.  A load into track 0 then analyses the file's melody into bars
// [start, end) of the melody (AnalyseAudioFile).
double AudioLoad(int32_t track, double startBars, double endBars, const char* file);

