// Stretches of the WASAPI input that never reached the conversion to the
// take format: the input's backlog was full (a busy core refused its blocks
// for longer than the backlog holds) and dropped a block.  The frames after
// such a drop came that much later than the ones before it, so the take
// keeps its time line only if the gap is filled with silence where it fell.
// The input's callback notes each drop at its place on the conversion's
// output count (44,100 Hz frames since the capture started), and the record
// procedure, called by that callback on the same thread, fills it in when
// its own count reaches that place.  Input thread only, no atomics: the
// host resets it while no input thread runs (before the capture starts).
#pragma once

#include "core/platform.h"

#include <cstdint>

void ResetCaptureGaps(DWORD inputRate, DWORD inputFrameBytes);
// One block of the input's callback: `kept` bytes went on to the conversion,
// `dropped` bytes (after them) did not.
void NoteCaptureBlock(DWORD kept, DWORD dropped);
// The oldest gap not yet filled: its place on the conversion's output count
// and its length in frames there; false when there is none.
bool NextCaptureGap(uint64_t* at, uint64_t* frames);
void DropCaptureGap();
