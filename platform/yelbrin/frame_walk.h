// A check of a FLAC stream's frames that decodes nothing: each frame's header
// (sync, codes, CRC-8) and its CRC-16 footer, from the first frame to the end
// of the stream.  A frame ends where its CRC-16 comes out right and the next
// header, or the end of the stream, follows.
#pragma once

#include <cstdint>
#include <cstdio>

// True when every frame from byte `audioStart` on is whole, has `chans`
// channels of `bits` bits and the stream ends after a frame; `samples` is
// then the sum of the frames' block sizes.
bool WalkFlacFrames(const uint8_t* mem, uint64_t size, uint64_t audioStart, unsigned chans, unsigned bits,
                    uint64_t* samples);
bool WalkFlacFrames(const char* path, uint64_t audioStart, unsigned chans, unsigned bits, uint64_t* samples);
