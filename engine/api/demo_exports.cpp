// Demo and prebeat exports: thin entries over engine/playback/demo.
#include "kestrune.h"

#include "api/export_guard.h"
#include "playback/demo.h"

// Each entry checks readiness, runs one playback call under the exception guard and passes its
// result back unchanged. The fallback values differ from entry to entry, so a host has to
// interpret them per function.
KE_API uint32_t KE_CALL KE_LoadDemo(const void* midi, int32_t length) {
    // An escaped exception also returns KE_NOT_READY, so a host cannot tell it from a call made
    // too early; the log line differs.
    return ReadyExport("KE_LoadDemo", KE_NOT_READY, KE_NOT_READY, [&] { return LoadDemo(midi, length); });
}

KE_API uint32_t KE_CALL KE_PlayDemo(KE_HWND window, double position, int32_t channel, int32_t program,
                                    int32_t instrument_id, const char* path) {
    return ReadyExport("KE_PlayDemo", KE_NOT_READY, 1u, [&] {
        return PlayDemo(static_cast<HWND>(window), position, channel, program, instrument_id, path);
    });
}

KE_API uint32_t KE_CALL KE_ChangeDemoParam(int32_t channel, int32_t program) {
    // Both fallbacks are 1, so a call before initialisation does not produce KE_NOT_READY here.
    return ReadyExport("KE_ChangeDemoParam", 1u, 1u, [&] { return ChangeDemoParam(channel, program); });
}

KE_API uint32_t KE_CALL KE_LoadPrebeat(const void* midi, int32_t length) {
    // An exception yields 0 here, unlike the 1 of KE_PlayDemo.
    return ReadyExport("KE_LoadPrebeat", KE_NOT_READY, 0u, [&] { return LoadPrebeat(midi, length); });
}
