// The analyser's part of a project file: the held melody, in a format of
// its own.  Little-endian layout:
//   "NVMP"              4 bytes
//   format version      u32 (kPartVersion; newer versions are refused)
//   part size           u32 bytes, header included
//   meter code          i32
//   note count          u32
//   checksum            u32 (FNV-1a over the note records)
//   note records        count x {start u32, length u32, pitch u8, 3 zero bytes}
// Every count and length is checked against the bytes that remain before
// anything is allocated or kept.
#pragma once

#include "melody.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nolvari {

constexpr uint32_t kPartVersion = 1;
constexpr size_t kPartHeaderSize = 24;
constexpr size_t kPartNoteSize = 12;

std::vector<uint8_t> EncodeProjectPart(const Melody& m, int meter_code);
// Parses a part from `data` (the bytes from its offset to the end of the
// file).  Returns the part's size, or 0 when the bytes are not a valid part;
// `out` and `meter_code` are written only on success.
size_t DecodeProjectPart(const uint8_t* data, size_t size, Melody& out, int& meter_code);

}  // namespace nolvari
