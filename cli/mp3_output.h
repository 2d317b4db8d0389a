// MP3 output of the CLI's conversions: LAME at the engine's own settings
// (320 kbit/s constant bit rate, an ID3 version 2 tag only), with the tag's
// fields as the user gives them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct Mp3Tag {
    std::string title, artist, album, comment;  // UTF-8; an empty field is left out
};

// The fields the engine's own MP3 export writes, the defaults of the tag:
// the output's name without its extension as the title, and the album and
// comment below.
constexpr const char* kEngineMp3Album = "Pelluma";
constexpr const char* kEngineMp3Comment = "Made with Orvashi - https://www.orvashi.com/";

// Encodes interleaved samples (full scale 1.0, 1 or 2 channels, at 32000,
// 44100 or 48000 Hz) into `out`, a file open for writing from its start;
// `seekable` lets LAME fill in its info frame (encoder delay and length) at
// the end.  An error text, empty on success; `stop` is polled between blocks
// and ends the encoding with "cancelled".
std::string WriteMp3(std::FILE* out, bool seekable, const std::vector<float>& samples, int channels, int rate,
                     const Mp3Tag& tag, bool (*stop)());
