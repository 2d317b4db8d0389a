// The merge of a finished take into its track: the take file's audio is moved
// into the mono source file and becomes one clip of the track the take was
// recorded into.  Host thread (the take stop, the recognition paths).
#pragma once

#include <cstdint>

// 0; 1 when the take's data could not be read in full (the clip covers what
// was copied) or the take file could not be opened for the copy; the system
// error number when the take could not be renamed into place (then no clip is
// made and the take file is kept); EFBIG when the mono source file could not
// take the take without passing the WAV size limit (no clip, the source file
// unchanged, the take file kept).  A take whose peak stayed at 192 or below
// (audio inputs, without force) erases its range of the track instead.  The
// clip's length is capped by the punch range at the take format's 88,200
// bytes a second.
uint32_t MergerecordData(bool force);

// PCM bytes of the take's punch range in the take format (44,100 Hz mono
// 16-bit): what the merge keeps and the live analysis reads of the take
// file.  0xFFFFFFFF when the take has no punch-out.  The take file starts at
// the record start bar.
uint32_t TakeRangeBytes();
