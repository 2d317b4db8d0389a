// The MP3 side of the mixdown writer: LAME through the morrant.bin pointers,
// 320 kbit/s constant bit rate (preset 1003), an ID3 version 2 tag only.
#pragma once

#include "core/runtime_api.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Album and comment of the tag.
constexpr const char* kMp3Album = "Pelluma";
constexpr const char* kMp3Comment = "Made with Orvashi - https://www.orvashi.com/";
constexpr int kMp3Preset = 1003;
// The mixdown reads at most this many bytes of 16-bit PCM per block.
constexpr uint32_t kMixReadBytes = 8192;

struct Mp3Encoder {
    lame_t lame = nullptr;
    int channels = 2;
    // Sized as LAME asks of a caller: 1.25 x samples per channel + 7,200
    // bytes for the largest block, which also holds what a flush returns.
    std::vector<unsigned char> buffer;
};

// The tag title for an output path: the name after the last '/' or '\',
// without its last four characters (the ".mp3"), so a name of exactly four
// characters gives an empty title; a name shorter than four is used whole,
// and the title is cut to 511 characters.
std::string Mp3TitleFromPath(const char* path);

// lame_init and the settings; false when LAME cannot start (nothing to close).
bool OpenMp3Encoder(Mp3Encoder& enc, const char* path, uint32_t rate, int channels);
// Encodes one block of interleaved 16-bit PCM and appends every byte LAME
// returns.  False on a short write to the file (errno set by the C library)
// or an encoder error (errno = EIO).
bool EncodeMp3Block(Mp3Encoder& enc, const void* pcm, uint32_t bytes, std::FILE* out);
// Flushes the encoder's last frames into the file; false as above.
bool FlushMp3Encoder(Mp3Encoder& enc, std::FILE* out);
// lame_close, idempotent.
void CloseMp3Encoder(Mp3Encoder& enc);
