/*
 * Forms the paths of the temporary files, locks their directory and deletes them again.
 * CreateWorkspace must come first, since the other functions work from the paths it leaves in g.
 * An empty workspaceDir means that there is no workspace, and deletion then does nothing.
 */
#include "core/workspace.h"

#include "core/logging.h"
#include "core/module_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kTakeName = "~0FCBC24501511d1AFC700C04FB99436";
constexpr const char* kMonoSourceName = "0010890E8789413CADBC48F5B511B3AF";
constexpr const char* kStereoSourceName = "107E638F850A101BAFC04210102A8DA7";
constexpr const char* kMonoFlacName = "30941D80BF9611CDB57908002B30BFEB";
constexpr const char* kStereoFlacName = "40B54468089942338689623FFFC295EE";
constexpr const char* kMonoPackedName = "~0941D80BF9611CDB57908002B30BFEB";
constexpr const char* kStereoPackedName = "~0B54468089942338689623FFFC295EE";
// 29 characters: with the digit 2 and two hex digits in front, a track name has 32.
constexpr const char* kTrackFileSuffix = "0412E7F645B0F8F005D77AFBE261E";
constexpr int kTrackFileCount = 65;

void ClearPaths() {
    for (char* p : {g.workingDir, g.workspaceDir, g.takeFile, g.monoSourceFile, g.stereoSourceFile, g.monoFlacImage,
                    g.stereoFlacImage, g.monoPackedFile, g.stereoPackedFile})
        p[0] = 0;
}

void FormPath(char* out, const char* name) { std::snprintf(out, kPathSize, "%s%s", g.workspaceDir, name); }

// The handle of the held workspace lock, -1 when none is held.
int g_workspace_lock = -1;

// Two engines on one workspace would overwrite each other's source and track
// files: the second one is refused.
int LockWorkspace() {
    // Lets go of a lock left from an earlier start, whose handle would otherwise be overwritten
    // and lost.
    UnlockWorkspace();
    char lockPath[kPathSize];
    FormPath(lockPath, kWorkspaceLockName);
    g_workspace_lock = kp_lock_file(lockPath);
    if (g_workspace_lock >= 0) return 0;
    // Saved at once, because the LogLine calls below may change errno.
    const int error = errno;
    if (error == EWOULDBLOCK || error == EAGAIN) {
        LogLine("Workspace %s is in use by another engine\n", g.workspaceDir);
        return EBUSY;
    }
    LogLine("Workspace %s cannot be locked, errno=%d\n", g.workspaceDir, error);
    // Falls back to EIO because the caller reads 0 as a lock obtained.
    return error ? error : EIO;
}

}  // namespace

int CreateWorkspace(const char* workingDir) {
    ClearPaths();
    // A null directory is a success without workspace, paths or lock.
    if (!workingDir) return 0;
    size_t length = std::strlen(workingDir);
    // 474 characters plus 5 for "temp/" and 32 for a name give 511, which with the terminator
    // fills kPathSize exactly.
    if (length > static_cast<size_t>(kMaxWorkingDirLength)) {
        LogLine("Working directory too long: %u characters, at most %d\n", static_cast<unsigned>(length),
                kMaxWorkingDirLength);
        return ENAMETOOLONG;
    }
    // "temp/" is appended as it stands, so workingDir must end with its separator: "a/b/" gives
    // "a/b/temp/", but "a/b" gives "a/btemp/".
    std::snprintf(g.workingDir, kPathSize, "%s", workingDir);
    // Fits: the length bound above leaves room for "temp/" and a file name.
    if (std::snprintf(g.workspaceDir, kPathSize, "%stemp/", g.workingDir) >= kPathSize) return ENAMETOOLONG;
    if (kp_directory_exists(g.workspaceDir) == 0) {
        LogLine("%s exist\n", g.workspaceDir);
    } else if (_mkdir(g.workspaceDir) == 0) {
        LogLine("mkdir %s success\n", g.workspaceDir);
    } else if (errno == EEXIST) {
        // Something created the directory between the check and _mkdir, which is as good as
        // finding it there.
        LogLine("%s exist\n", g.workspaceDir);
    } else {
        int error = errno;
        LogLine("mkdir %s failed, errno=%d\n", g.workspaceDir, error);
        return error;
    }
    // Locking needs workspaceDir, so that path is formed first. On failure the paths are emptied
    // again, which keeps a later DeleteWorkspaceFiles away from the files of the engine that holds
    // the lock.
    if (const int error = LockWorkspace()) {
        ClearPaths();
        return error;
    }
    FormPath(g.takeFile, kTakeName);
    FormPath(g.monoSourceFile, kMonoSourceName);
    FormPath(g.stereoSourceFile, kStereoSourceName);
    FormPath(g.monoFlacImage, kMonoFlacName);
    FormPath(g.stereoFlacImage, kStereoFlacName);
    FormPath(g.monoPackedFile, kMonoPackedName);
    FormPath(g.stereoPackedFile, kStereoPackedName);
    return 0;
}

// The index is written as at least two hex digits after a fixed 2: index 10 gives a name starting
// "20A", index 64 one starting "240".
void TrackFilePath(int index, char* buffer) {
    // The workspace bound leaves room for the name; a cut would still be terminated.
    if (std::snprintf(buffer, kPathSize, "%s%d%02X%s", g.workspaceDir, 2, static_cast<unsigned>(index),
                      kTrackFileSuffix) >= kPathSize)
        LogLine("track file path cut: %s\n", buffer);
}

void DeleteWorkspaceFiles() {
    if (!g.workspaceDir[0]) return;  // no workspace: nothing of ours to delete
    for (const char* p : {g.monoSourceFile, g.stereoSourceFile, g.monoFlacImage, g.stereoFlacImage})
        if (p[0]) std::remove(p);
    char path[kPathSize];
    for (int i = 0; i < kTrackFileCount; ++i) {
        TrackFilePath(i, path);
        // The result is ignored: most indices may have no file, and DestroyModule runs this
        // deletion twice.
        std::remove(path);
    }
}

void UnlockWorkspace() {
    kp_unlock_file(g_workspace_lock);
    // Back to -1, so that a second call does not pass on a handle already released.
    g_workspace_lock = -1;
}

void ReleaseWorkspace() {
    UnlockWorkspace();
    ClearPaths();
}
