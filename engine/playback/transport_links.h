// State that the transport shares with the take of the recording subsystem.
// The recorder writes these fields; the transport reads them, and KE_Stop
// clears the take flags when it ends a take.
#pragma once

#include "core/platform.h"

#include <atomic>

struct TransportLinks {
    // Recording: a take or a record test in progress; the punch syncs sit on
    // the song sync stream.  The capture callback and the punch syncs (device
    // and mixing threads) read the flags: a take flag is stored with release
    // after the take's fields (track, punch range, buffer) are set, and loaded
    // with acquire before they are read.  The syncs' handles are written by
    // the host and by the syncs themselves.
    std::atomic<int32_t> freeRecording{0};
    std::atomic<int32_t> accompaniedRecording{0};
    std::atomic<int32_t> recordTest{0};
    std::atomic<DWORD> punchInSync{0};
    std::atomic<DWORD> punchOutSync{0};
    std::atomic<int32_t> recordingTrack{0};
    // Called by KE_Stop when one of the take flags was set: ends the take and
    // returns the result of its processing.  Null until recording exists.
    uint32_t (*endTake)(bool accompanied) = nullptr;

    // Mirror of the device layer's accompaniment volume, written by the level
    // controls; playback reads the device layer's own value.
    float accompanimentVolume = 1.0f;
};

extern TransportLinks links;
