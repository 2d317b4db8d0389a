// WriteMixToFile: pulls a decoding mix as fast as it decodes, on the calling
// thread, and writes it as WAV or MP3.  Used by every mixdown of KE_Save and
// by the offline renders of other subsystems.
//
// Messages to the export window: 0x506 with the progress in whole percent
// (0 first, then each new value once, rising, 100 last on success), 0x505
// with the status of a failure, 0x507 on success unless the export window is
// the play window.
//
// Nothing half-written is ever left under the asked name: the data goes to
// "<path>.part" in the same directory, which is renamed to the path once it
// is complete and deleted after a failure or a cancel (an older file under
// the asked name stays as it was until the rename).  The part file is locked
// while it is written: a second export to the same name meanwhile fails with
// EBUSY and leaves the first one's bytes alone.  A path that names an
// existing non-regular file (a device such as /dev/null, a pipe) is written
// in place and never seeked: a WAV there carries the streaming sizes
// 0xFFFFFFFF ("to the end"), an MP3 is the same as in a file.
//
// A WAV holds at most WaveDataLimit() bytes of samples (its sizes are 32-bit):
// a mix whose length passes it is refused before it is rendered, and one that
// reaches it while writing (the tail) fails there; both with EFBIG.
#pragma once

#include "core/platform.h"

#include <cstdint>

enum MixFormat : uint32_t { kMixFormatMp3 = 1, kMixFormatWav = 2 };

// Status of a user cancel (0x505's wParam and the result).
constexpr uint32_t kStatusCanceled = 0x8009;
// The mix stalled before its end.
constexpr uint32_t kStatusDecoderDied = 0x80000000u;
// The MP3 encoder could not start (0x80000000 + BASS_ERROR_CODEC).
constexpr uint32_t kStatusEncoderFailed = 0x8000002Cu;
// Bytes of 16-bit audio beyond the measured length with the tail flag: five
// seconds (10 x rate x channels).
uint64_t TailBytes(uint32_t rate, uint32_t channels);

// format: 1 = MP3, 2 = WAV, any other value runs the mix and writes an empty
// file.  mix: a decoding channel of 16-bit (or 8-bit) samples.  length: bytes
// of the mix to write (plus the tail when `tail`); the mix may end sooner.
// Results: 0; 1 when the file cannot be created (0x505 with the errno;
// EBUSY while another export writes to the same name);
// 0x8009 after a cancel; 0x80000000 when the mix stalled; 0x8000002C when the
// encoder cannot start; 0x80000000 + the core's error code when the mix's
// format cannot be read; the errno of a failed write, flush or rename (also
// posted with 0x505; ENOSPC for a full disk, EFBIG past the WAV size limit).
// Before anything is created (render_bounds.h): EFBIG for a length over KE_MAX_RENDER_SECONDS
// or a WAV past the size limit, ENOSPC when the file would
// not fit in the free space (render_bounds.h; both posted with 0x505).
uint32_t WriteMixToFile(uint32_t format, const char* path, DWORD mix, uint64_t length, bool tail);
