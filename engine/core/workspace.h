// The workspace of temporary files under the working directory.
#pragma once

// Fills the paths and makes sure the workspace directory exists; returns 0 or
// an error number (ENAMETOOLONG for a working directory over the bound).
int CreateWorkspace(const char* workingDir);
// Deletes the source files, the FLAC images and the track files 0..64; keeps
// the take file, the packed files and the device report file.
void DeleteWorkspaceFiles();
// Writes the path of track file `index` into a 512-byte buffer.
void TrackFilePath(int index, char* buffer);
