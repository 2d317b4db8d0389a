// Audio track exports: thin entries over engine/tracks.
#include "kestrune.h"

#include "api/export_guard.h"
#include "tracks/track_model.h"

// Tracks are named by a plain integer, which these entries pass on without a range check. Creating
// and deleting return a status, whereas the two readers return their value in the same unsigned
// result.
KE_API uint32_t KE_CALL KE_AudioNewTrack(void) {
    return ReadyExport("KE_AudioNewTrack", KE_NOT_READY, 1u, [] { return AudioNewTrack(); });
}

KE_API uint32_t KE_CALL KE_AudioDeleteTrack(int32_t track) {
    return ReadyExport("KE_AudioDeleteTrack", KE_NOT_READY, 1u, [&] { return AudioDeleteTrack(track); });
}

KE_API uint32_t KE_CALL KE_AudioGetLength(int32_t track) {
    // After an exception the length reads 0xFFFFFFFF instead of 0, which could be taken for the
    // length of an empty track.
    return ReadyExport("KE_AudioGetLength", KE_NOT_READY, 0xFFFFFFFFu, [&] { return AudioGetLength(track); });
}

KE_API uint32_t KE_CALL KE_GetAudioVolume(int32_t track, double position) {
    // A failed reading gives 0, which a meter cannot tell from silence.
    return ReadyExport("KE_GetAudioVolume", KE_NOT_READY, 0u, [&] { return GetAudioVolume(track, position); });
}
