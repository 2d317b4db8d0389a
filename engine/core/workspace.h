// The workspace of temporary files under the working directory.
#pragma once

// Name of the lock file in the workspace.  While an engine runs on a
// workspace it holds an advisory lock on this (empty) file; the lock ends
// with the process, even after kill -9.
constexpr const char* kWorkspaceLockName = "kestrune.lock";

// Fills the paths, makes sure the workspace directory exists and locks it;
// returns 0 or an error number (ENAMETOOLONG for a working directory over the
// bound, EBUSY when another engine holds the workspace: then no path is set,
// so nothing of the other engine's is touched).
int CreateWorkspace(const char* workingDir);
// Drops the workspace lock and forgets the paths (a failed initialisation).
void ReleaseWorkspace();
// Drops the workspace lock, keeping the paths (the end of KE_DestroyObjects).
void UnlockWorkspace();
// Deletes the source files, the FLAC images and the track files 0..64; keeps
// the take file, the packed files and the device report file.
void DeleteWorkspaceFiles();
// Writes the path of track file `index` into a 512-byte buffer.
void TrackFilePath(int index, char* buffer);
