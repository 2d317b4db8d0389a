// Clip exports: audio files loaded into tracks.
#include "kestrune.h"

#include "api/export_guard.h"
#include "tracks/clip_loading.h"

KE_API double KE_CALL KE_AudioLoad(int32_t track, double start, double end, const char* file) {
    return ReadyExport("KE_AudioLoad", -1.0, -1.0, [&] { return AudioLoad(track, start, end, file); });
}
