// The WAV files the exports write: a 44-byte canonical header whose two size
// fields are written as 0 first and patched once the data is complete.  An
// output that cannot be patched (a pipe or a device, written in place) gets
// the streaming convention instead: both sizes 0xFFFFFFFF, meaning "to the
// end of the stream", as readers of piped WAV take it.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr long kWavHeaderSize = 44;

// The size fields of a streamed WAV.
constexpr uint32_t kWavStreamingSize = 0xFFFFFFFFu;

// Writes the header with both sizes 0, or kWavStreamingSize when
// `streaming`.  bits is 8 or 16.  False on a short write.
bool WriteWavHeader(std::FILE* file, uint32_t rate, uint16_t channels, uint16_t bits, bool streaming = false);
// Patches RIFF size (file size - 8) at offset 4 and data size (file size - 44)
// at offset 40, flushing after each.  With verify, reads both back to check
// them (the file must then be open for update, "w+b" or "r+b").  False, with
// errno set, when a write, a flush or the read-back fails, and with EFBIG
// (nothing written) when the data passes the 32-bit fields (WaveDataLimit).
bool PatchWavSizes(std::FILE* file, bool verify);
