// Clip exports: audio files loaded into tracks, clips moved between them.
#include "kestrune.h"

#include "api/export_guard.h"
#include "tracks/clip_loading.h"

// Both entries hand their arguments unchanged to the track code and return its result.
// KE_AudioLoad answers in doubles and gives -1.0 both before initialisation and after an escaped
// exception, so only the log tells the two apart.
KE_API double KE_CALL KE_AudioLoad(int32_t track, double start, double end, const char* file) {
    return ReadyExport("KE_AudioLoad", -1.0, -1.0, [&] { return AudioLoad(track, start, end, file); });
}

// Here the two refusals differ: KE_NOT_READY means the module was not initialised and no clip was
// touched, 1 that an exception ended the move.
KE_API uint32_t KE_CALL KE_AudioMove(int32_t dst_track, double dst_position, int32_t src_track, double src_start,
                                     double src_end, int32_t mode) {
    return ReadyExport("KE_AudioMove", KE_NOT_READY, 1u,
                       [&] { return AudioMove(dst_track, dst_position, src_track, src_start, src_end, mode); });
}
