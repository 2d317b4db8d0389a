// Where a take's punch-in lies in the capture.  The punch sync fires on the
// mixing thread while the output pulls the block that holds the punch; what
// the output holds ahead of its speaker, how far into the block the punch
// sounds, and what the input has taken in so far place the punch's sound on
// the capture's own frame count (RecordProc counts the frames it is handed
// from the capture's start).  Each device family reports those in its own
// terms; a family that cannot returns -1 and the take falls back to the
// latency measured at its first block.
#pragma once

#include "core/platform.h"

#include <cstdint>

// The capture frame that holds the punch's sound, or -1.  Called in the
// punch-in sync; also sets the record latency (ms from the mix to the input).
int64_t PunchCaptureFrame(DWORD channel);

// Output frames from the start of the block the output is pulling to the
// punch of `channel`, from the output mixer's position (which counts the
// frames of a render already mixed); false when the mixer cannot say.
bool PunchIntoBlock(DWORD channel, double* frames);

// Per family (normal output with normal input; WASAPI endpoints; ASIO driver).
int64_t PlaceNormalPunch(DWORD channel);
int64_t PlaceEndpointPunch(DWORD channel);
int64_t PlaceDriverPunch(DWORD channel);
