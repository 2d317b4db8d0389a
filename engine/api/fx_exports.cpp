// Effect exports: the track effect chain, the render slot and rendering
// through it.
#include "kestrune.h"

#include "api/export_guard.h"
#include "tracks/fx_chain.h"

// These entries address an effect by its track and its position in the chain, and forward to the
// effect code once the module is ready. Plugin and parameter pointers pass through untested, and
// to_render goes on as the raw byte instead of being reduced to true or false. The status entries
// separate KE_NOT_READY from 1 for an exception; the parameter read does not.
KE_API uint32_t KE_CALL KE_AudioAddFx(int32_t track, int32_t type, void* plugin, int32_t option, uint8_t to_render) {
    return ReadyExport("KE_AudioAddFx", KE_NOT_READY, 1u, [&] { return AudioAddFx(track, type, plugin, option, to_render); });
}

KE_API uint32_t KE_CALL KE_AudioSetFxParam(int32_t track, int32_t position, const float* values, int32_t count) {
    return ReadyExport("KE_AudioSetFxParam", KE_NOT_READY, 1u,
                       [&] { return AudioSetFxParam(track, position, values, count); });
}

KE_API int32_t KE_CALL KE_AudioGetFxParam(int32_t track, int32_t position, float* values, int32_t capacity) {
    // Both fallbacks are 0, so a refused or failed read looks like a read of zero values.
    return ReadyExport("KE_AudioGetFxParam", 0, 0, [&] { return AudioGetFxParam(track, position, values, capacity); });
}

KE_API uint32_t KE_CALL KE_AudioMoveFx(int32_t track, int32_t from, int32_t to) {
    return ReadyExport("KE_AudioMoveFx", KE_NOT_READY, 1u, [&] { return AudioMoveFx(track, from, to); });
}

KE_API uint32_t KE_CALL KE_AudioFxProcess(int32_t track, double start, double end, KE_HWND window) {
    return ReadyExport("KE_AudioFxProcess", KE_NOT_READY, 1u,
                       [&] { return AudioFxProcess(track, start, end, static_cast<HWND>(window)); });
}

// The further argument is passed by value, so it takes up argument space in the call. It must stay
// in the signature, at this place and size, or type and params would no longer line up with what
// the host passes.
KE_API uint32_t KE_CALL KE_AudioFx(int32_t track, KE_FxArguments further, int32_t type, const void* params) {
    (void)further;  // 16 bytes the engine does not read
    return ReadyExport("KE_AudioFx", KE_NOT_READY, 1u, [&] { return AudioFx(track, type, params); });
}
