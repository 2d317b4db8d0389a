// KE_SaveProject, KE_LoadProject and KE_ResetProject.
//
// A save never writes over the project it replaces: the analyser's part and
// the engine part go to a temporary file beside it, which is flushed to the
// disk and renamed over the old file only when both parts are complete.  A
// failure at any point (a full disk, a failed block, a crash or a kill)
// leaves the previous file as it was.
#include "core/lifecycle.h"
#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/levels.h"
#include "project/project_file.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// Beside the project, so that the rename stays within one file system.
std::string SavingPath(const char* path) { return std::string(path) + ".saving"; }

bool CommitSave(const std::string& saving, const char* path) {
    if (kp_sync_file(saving.c_str()) != 0 || std::rename(saving.c_str(), path) != 0) return false;
    if (kp_sync_parent_directory(path) != 0)  // the new file is in place; only its lasting is unsure
        LogLine("Project %s: directory sync failed, errno=%d\n", path, errno);
    return true;
}

}  // namespace

int32_t SaveProject(int32_t mode, HWND window, const char* path) {
    if (mode == 2) return 0;
    g.exportWindow = mode == 1 ? window : nullptr;
    if (!path || !*path || !IsBound(NV_SaveProject)) return -1;
    const std::string saving = SavingPath(path);
    int64_t n = NV_SaveProject(saving.c_str());
    // Nothing changed since the last save to this file: it already holds
    // these bytes, durably, so neither the copies nor the sync are redone.
    if (const int64_t same = n > 0 ? UnchangedSaveSize(mode, path, saving.c_str(), n) : 0; same > 0) {
        std::remove(saving.c_str());
        return static_cast<int32_t>(same);
    }
    int64_t m = n > 0 ? SaveProjectData(mode, saving.c_str()) : 0;
    if (n <= 0 || m <= 0 || n + m > 0x7FFFFFFF || !CommitSave(saving, path)) {
        LogLine("Project save to %s failed (analyser part %lld, engine part %lld), errno=%d; the old file is kept\n",
                path, static_cast<long long>(n), static_cast<long long>(m), errno);
        std::remove(saving.c_str());
        ForgetSave();
        return -1;
    }
    RememberSave(mode, path, n, n + m);
    return static_cast<int32_t>(n + m);
}

int32_t LoadProject(int32_t mode, HWND window, const char* path, int32_t offset, int32_t version) {
    g.exportWindow = mode == 1 ? window : nullptr;
    ClearProject(mode != 0);
    if (mode == 2) {
        if (IsBound(NV_ClearMelody)) NV_ClearMelody();
        return 0;
    }
    if (!path || offset < 0 || !IsBound(NV_LoadProject)) return -1;
    int64_t n = NV_LoadProject(path, offset, version);
    if (n <= 0) return -1;
    int64_t m = version >= kFirstCurrentLayoutVersion ? LoadProjectData(mode, path, offset + n)
                                                      : LoadOldProject(path, offset + n, version);
    if (m <= 0 || n + m > 0x7FFFFFFF) {
        // A half-read project is worse than none: the host gets an empty one.
        LogLine("Project load of %s failed at the engine part; the project is reset\n", path);
        ClearProject(mode != 0);
        return -1;
    }
    return static_cast<int32_t>(n + m);
}

void ResetProject() {
    ClearProject(true);
    SetStreamVolume(4, 1.0f);
}
