// The engine's part of a project file, after the analyser's part: the packed
// audio of the mono and stereo source files as FLAC blocks and every track's
// clip list; and the read-only layout of files older than version 5.0.
// Host thread only.
#pragma once

#include "core/platform.h"
#include "tracks/track_model.h"

#include <cstdint>
#include <vector>

constexpr int32_t kFirstCurrentLayoutVersion = 0x50000;  // 5.0
constexpr uint32_t kPackChunk = 88200;

// Value copies of every track's clips, in track order (next pointers unused).
using ClipCopies = std::vector<std::vector<AudioClip>>;

// Appends the engine part to `path` (mode 1 full, 0 arrangement only).
// Returns the bytes written, or 0 when the part is not complete: a block that
// could not be packed, encoded or copied, or a failed write.  A source whose
// block failed loses its range cache, so the next save packs it again.
int64_t SaveProjectData(int32_t mode, const char* path);
// A save that would write what its file already holds is not written again:
// after a save reaches `path`, RememberSave records a fingerprint of what
// decided its bytes and the file as it was left (device, inode, size, time).
// UnchangedSaveSize gives that save's size when a save in `mode` now, whose
// analyser part is the first `analyserBytes` of `analyserFile`, would write
// the same bytes to the same, untouched file; 0 otherwise.
void RememberSave(int32_t mode, const char* path, int64_t analyserBytes, int64_t total);
int64_t UnchangedSaveSize(int32_t mode, const char* path, const char* analyserFile, int64_t analyserBytes);
void ForgetSave();
// Rebuilds the source's used ranges from the clips; true when they differ
// from the source range cache (which then holds the new ranges).
bool ComputeUsedRanges(int source);
// Packs the cached ranges of the source end to end into its packed file and
// moves the offsets of the copies that lie in them.  The packed size; 0 for an
// empty cache; -1 when a file could not be opened, read or written.
int64_t PackUsedRanges(int source, ClipCopies& copies);
// Reads the engine part at `offset`.  The bytes consumed, or 0 on failure.
int64_t LoadProjectData(int32_t mode, const char* path, int64_t offset);
// Reads the engine part of a file older than 5.0.  Bytes consumed, or 0.
int64_t LoadOldProject(const char* path, int64_t offset, int32_t version);

// The exported calls.
int32_t SaveProject(int32_t mode, HWND window, const char* path);
int32_t LoadProject(int32_t mode, HWND window, const char* path, int32_t offset, int32_t version);
void ResetProject();
