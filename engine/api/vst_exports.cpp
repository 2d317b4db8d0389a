// Plug-in exports: information, instruments, their settings and editors.
// Nothing here logs.
#include "kestrune.h"

#include "api/export_guard.h"
#include "vst/vst_host.h"

// Forwards the plug-in calls to the host functions through ReadyExport, with the arguments
// unchanged apart from two handle casts. The lambdas capture parameters by reference, so they must
// run before the export returns and must not be kept for later.
KE_API uint32_t KE_CALL KE_GetVSTInfo(const char* file, void* info) {
    return ReadyExport("KE_GetVSTInfo", KE_NOT_READY, 1u, [&] { return GetVstInfo(file, info); });
}

KE_API uint32_t KE_CALL KE_LoadVSTi(int32_t id, const char* file) {
    return ReadyExport("KE_LoadVSTi", KE_NOT_READY, 1u, [&] { return LoadVsti(id, file); });
}

// Gives zero for both values where the other exports here give KE_NOT_READY and 1u; keep that
// difference when copying a neighbouring line.
KE_API uint32_t KE_CALL KE_GetVSTiPrograms(int32_t id, uint32_t a, uint32_t b) {
    return ReadyExport("KE_GetVSTiPrograms", 0u, 0u, [&] { return GetVstiPrograms(id, a, b); });
}

KE_API uint32_t KE_CALL KE_HandleVSTiPreset(int32_t id, uint32_t* size, uint32_t* block, uint8_t restore) {
    return ReadyExport("KE_HandleVSTiPreset", KE_NOT_READY, 1u, [&] { return HandleVstiPreset(id, size, block, restore); });
}

KE_API uint32_t KE_CALL KE_ShowVSTEditor(KE_HWND notify, KE_HWND parent, int32_t* width, int32_t* height, int32_t track,
                                         int32_t position_or_id, const char* file) {
    // The casts turn the public KE_HWND handles into the HWND type that ShowVstEditor is called
    // with.
    return ReadyExport("KE_ShowVSTEditor", KE_NOT_READY, 1u, [&] {
        return ShowVstEditor(static_cast<HWND>(notify), static_cast<HWND>(parent), width, height, track, position_or_id,
                             file);
    });
}

KE_API uint32_t KE_CALL KE_SaveVSTParams(int32_t track, int32_t position_or_id, uint8_t save) {
    return ReadyExport("KE_SaveVSTParams", KE_NOT_READY, 1u, [&] { return SaveVstParams(track, position_or_id, save); });
}
