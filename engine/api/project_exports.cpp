// Project family: saving and loading project files, and the project reset.
#include "api/export_guard.h"
#include "project/project_file.h"

// Saving and loading return signed results, with -1 for both an early call and an exception, and
// forward mode, window and path unchanged. The reset uses the unsigned codes of the other families
// instead.
KE_API int32_t KE_CALL KE_SaveProject(int32_t mode, KE_HWND window, const char* path) {
    return ReadyExport("KE_SaveProject", -1, -1, [&] { return SaveProject(mode, window, path); });
}

KE_API int32_t KE_CALL KE_LoadProject(int32_t mode, KE_HWND window, const char* path, int32_t offset,
                                      int32_t version) {
    return ReadyExport("KE_LoadProject", -1, -1, [&] { return LoadProject(mode, window, path, offset, version); });
}

KE_API uint32_t KE_CALL KE_ResetProject(void) {
    // The lambda returns 0 itself once ResetProject comes back; 1 means an exception interrupted
    // it, possibly partway through.
    return ReadyExport("KE_ResetProject", KE_NOT_READY, 1u, [] {
        ResetProject();
        return 0u;
    });
}
