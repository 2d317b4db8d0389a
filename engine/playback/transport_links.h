// State that the transport shares with subsystems built beside it: the device
// layer's output (until it publishes its own globals), the take of the
// recording subsystem.  Each owner writes its fields;
// the transport only reads them, except where KE_Stop ends a take.
#pragma once

#include "core/platform.h"

struct TransportLinks {
    // Device layer.
    DWORD outputMixer = 0;
    DWORD sampleFormatFlag = 0;
    float accompanimentVolume = 1.0f;
    DWORD midiInputSynthStream = 0;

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
};

extern TransportLinks links;
