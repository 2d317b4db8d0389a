// Real-time note exports: thin entries over engine/playback/realtime_stream.
#include "kestrune.h"

#include "api/export_guard.h"
#include "playback/realtime_stream.h"

// Notes played live go through one stream that the host creates, feeds and frees; no handle is
// passed, so the stream is state shared by these calls.
KE_API uint32_t KE_CALL KE_CreateRealTimeMIDIStream(uint32_t drums) {
    // Only the low byte of drums counts: 0x101 selects drums, 0x100 does not.
    return ReadyExport("KE_CreateRealTimeMIDIStream", KE_NOT_READY, 1u,
                       [&] { return CreateRealTimeStream((drums & 0xFFu) != 0); });
}

KE_API uint32_t KE_CALL KE_FreeRealTimeMIDIStream(void) {
    return ReadyExport("KE_FreeRealTimeMIDIStream", KE_NOT_READY, 0u, [] {
        FreeRealTimeStream();
        return 0u;
    });
}

KE_API uint32_t KE_CALL KE_RealTimeMIDINoteOn(int32_t note) {
    // The note is cut to its low byte, not rejected: 60 stays 60, 316 also becomes 60, and -1
    // becomes 255.
    return ReadyExport("KE_RealTimeMIDINoteOn", KE_NOT_READY, 1u,
                       [&] { return RealTimeNoteOn(static_cast<uint8_t>(note & 0xFF)); });
}

// The note number is ignored, so a release cannot be limited to one key of several held.
KE_API uint32_t KE_CALL KE_RealTimeMIDINoteOff(int32_t /*note*/) {
    return ReadyExport("KE_RealTimeMIDINoteOff", KE_NOT_READY, 1u, [] { return RealTimeNotesOff(); });
}
