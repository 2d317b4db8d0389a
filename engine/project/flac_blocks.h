// The FLAC audio blocks of a project file: a byte count, then a FLAC stream
// of the packed data of one source file.  Every block written or read is also
// kept in the workspace as that source's FLAC image, so that a source whose
// used audio has not changed is stored again by copying, not encoding.
// Host thread only (inside KE_SaveProject and KE_LoadProject).
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int kMonoSource = 0;
constexpr int kStereoSource = 1;

// Byte counts over all audio blocks of one save or load, for the percentage
// posted with 0x506: (base + bytes done in this block) x 100 / total.
struct BlockProgress {
    uint64_t total = 0;
    uint64_t base = 0;
};
extern BlockProgress gBlockProgress;
// Counts every rewrite of a FLAC image, so that a record of a save can tell
// an image it copied from one written since (a file's times are too coarse).
extern uint64_t gFlacImageGeneration;
// Channel counts of the two blocks of a file older than 5.0, set while
// decoding them (1 until then).
extern int32_t gOldBlockChannels[2];

// The percentage of 0x506, in 64 bits and held to 0..100 (0 without a total).
uint32_t BlockPercent(uint64_t doneInBlock);

// Appends a block for the source's packed file to the project file (and
// deletes the packed file).  Returns n + 4, 4 when nothing was encoded (no
// packed file, or the encoding failed: the byte count stays 0), -1 when no
// encoder could be created.
int64_t EncodeFlacBlock(std::FILE* project, int source);
// Appends the source's FLAC image as a block; its size + 4, or 0 when the
// image cannot be opened (nothing written then).  -1 when a write failed.
int64_t CopyFlacImage(std::FILE* project, int source);
// Replaces the source's FLAC image with bytes [from, to) of the project file;
// false when the image could not be written whole.
bool SaveFlacImage(std::FILE* project, uint64_t from, uint64_t to, int source);
// Reads the block at the project file's position into the source file,
// padded with silence up to `expected` bytes.  n + 4 (for a byte count n <= 0
// nothing is decoded), or -1.
int64_t DecodeFlacBlock(std::FILE* project, uint32_t expected, int source);
// Reads block 0 or 1 of a file older than 5.0 into the take file as mono.
// n + 4, or -1.
int64_t DecodeOldFlacBlock(std::FILE* project, uint32_t expected, int block);
