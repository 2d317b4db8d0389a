// Export family: mixdowns to WAV and MP3, and the user's cancel of a running
// export or load.
#include "api/export_guard.h"
#include "core/module_state.h"
#include "export/export_state.h"
#include "export/midi_export.h"
#include "export/mixdown.h"

KE_API uint32_t KE_CALL KE_Save(KE_HWND window, uint32_t kind, const char* path, uint32_t format) {
    return ReadyExport("KE_Save", KE_NOT_READY, 1u, [&] {
        g.exportWindow = window;
        return SaveExport(kind, path, format);
    });
}

KE_API uint32_t KE_CALL KE_SaveMidi(KE_HWND window, const void* image, int32_t size, int32_t instrument_id,
                                    const char* path, uint32_t format) {
    return ReadyExport("KE_SaveMidi", KE_NOT_READY, 1u, [&] {
        return SaveMidi(static_cast<HWND>(window), image, size, instrument_id, path, format);
    });
}

KE_API uint32_t KE_CALL KE_UserCanceled(void) {
    // Called from another host thread while an export or a load blocks the
    // host's main one: no readiness check beyond the flags themselves.
    return GuardExport("KE_UserCanceled", 0u, [] {
        RequestUserCancel();
        return 0u;
    });
}
