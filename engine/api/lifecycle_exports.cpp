// Lifecycle exports: thin entries that guard the C boundary.
#include "kestrune.h"

#include "api/export_guard.h"
#include "core/lifecycle.h"

// The version can be read at any time, with no guard. Start and shutdown are guarded against
// exceptions but skip the readiness check, since a host must be able to start a module that is not
// ready yet.
KE_API uint32_t KE_CALL KE_GetVersion(void) { return KE_VERSION; }

KE_API uint32_t KE_CALL KE_InitialObjects(KE_HWND mainWindow, const char* workingDir) {
    return GuardExport("KE_InitialObjects", 1u, [&] { return InitialiseModule(mainWindow, workingDir); });
}

KE_API uint32_t KE_CALL KE_DestroyObjects(void) {
    return GuardExport("KE_DestroyObjects", 0u, [] { return DestroyModule(); });
}
