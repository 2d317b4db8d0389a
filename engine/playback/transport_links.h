// State that the transport shares with the take of the recording subsystem.
// The recorder writes these fields; the transport reads them, and KE_Stop
// clears the take flags when it ends a take.
#pragma once

#include "core/platform.h"

struct TransportLinks {
    // Recording: a take or a record test in progress; the punch syncs sit on
    // the song sync stream.
    int32_t freeRecording = 0;
    int32_t accompaniedRecording = 0;
    int32_t recordTest = 0;
    DWORD punchInSync = 0;
    DWORD punchOutSync = 0;
    int32_t recordingTrack = 0;
    // Called by KE_Stop when one of the take flags was set: ends the take and
    // returns the result of its processing.  Null until recording exists.
    uint32_t (*endTake)(bool accompanied) = nullptr;

    // Mirror of the device layer's accompaniment volume, written by the level
    // controls; playback reads the device layer's own value.
    float accompanimentVolume = 1.0f;
};

extern TransportLinks links;
