// kh_midi_file_tempo and kh_midi_image_timing: a standard MIDI file's own
// tempo and meter for hosts (the CLI among them), read by a strict walk of
// every track that never reads past the image.
#include "kestrune_host.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr long kMaxImage = 64L << 20;  // what the MIDI run-time accepts

// Big-endian, whatever the host's byte order: 00 00 01 E0 gives 480.
uint32_t Read32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Each byte carries seven bits, high bits first, and its top bit says another follows: 83 60 gives
// 3 * 128 + 96 = 480. It fails at the end of the data or when a fourth byte still asks for more;
// *value is written only on success, though p has moved on.
bool ReadVarLen(const uint8_t*& p, const uint8_t* end, uint32_t* value) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (p >= end) return false;
        const uint8_t b = *p++;
        v = v << 7 | (b & 0x7F);
        if (!(b & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}

// One track's events: the earliest tempo and meter (kept when earlier than
// what other tracks gave) and the last tick.  False for a malformed track.
bool WalkTrack(const uint8_t* q, const uint8_t* end, KH_MIDI_TIMING* t, uint32_t* tempoTick, uint32_t* meterTick) {
    uint32_t tick = 0;
    uint8_t status = 0;
    while (q < end) {
        uint32_t delta = 0;
        if (!ReadVarLen(q, end, &delta)) return false;
        tick += delta;
        // The timing is shared by the tracks, so this ends as the last tick of the longest one.
        if (tick > t->last_tick) t->last_tick = tick;
        if (q >= end) return false;
        // Running status: a byte below 0x80 is already data, so the previous status stays in force
        // and q does not move.
        if (*q & 0x80) status = *q++;
        if (status == 0xFF) {
            if (q >= end) return false;
            const uint8_t type = *q++;
            uint32_t size = 0;
            if (!ReadVarLen(q, end, &size) || size > uint32_t(end - q)) return false;
            // Strictly earlier, so at equal ticks the event met first wins, within a track and
            // across tracks.
            if (type == 0x51 && size == 3 && tick < *tempoTick) {
                const uint32_t us = uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
                // Microseconds per quarter note: 07 A1 20 is 500000, so 120 bpm. Zero would divide
                // by zero; it is passed over and leaves the tick open for a later event.
                if (us > 0) t->bpm = 60000000.0 / us, *tempoTick = tick;
            } else if (type == 0x58 && size >= 2 && tick < *meterTick && q[1] < 8) {
                t->numerator = q[0];
                // The denominator is stored as a power of two: 06 03 means 6/8. The bound on q[1]
                // keeps it at 128 or less.
                t->denominator = 1 << q[1];
                *meterTick = tick;
            } else if (type == 0x2F) {
                return true;
            }
            q += size;
            status = 0;  // meta events cancel running status
        } else if (status == 0xF0 || status == 0xF7) {
            uint32_t size = 0;
            if (!ReadVarLen(q, end, &size) || size > uint32_t(end - q)) return false;
            q += size;
            status = 0;
        } else if (status >= 0x80) {
            // Program change and channel pressure carry one data byte.
            const uint32_t bytes = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
            if (bytes > uint32_t(end - q)) return false;
            q += bytes;
        } else {
            return false;  // a data byte with no status before it
        }
    }
    // A track that runs out exactly between events passes even without an end-of-track event.
    return true;
}

}  // namespace

extern "C" KH_API int kh_midi_image_timing(const void* image, size_t size, KH_MIDI_TIMING* timing) {
    const auto* file = static_cast<const uint8_t*>(image);
    if (!file || size < 14 || std::memcmp(file, "MThd", 4) != 0 || Read32(file + 4) < 6) return KH_MIDI_NOT_SMF;
    const uint8_t* end = file + size;
    // Cannot wrap: size is at least 14 here.
    if (Read32(file + 4) > size - 8) return KH_MIDI_TRUNCATED;
    const uint8_t* p = file + 8 + Read32(file + 4);
    const int division = file[12] << 8 | file[13];
    // With the top bit set the division counts SMPTE frames, not ticks per quarter note.
    if (division <= 0 || division >= 0x8000) return KH_MIDI_DIVISION;
    KH_MIDI_TIMING t = {120.0, 4, 4, division, 0};
    const int tracks = file[10] << 8 | file[11];
    uint32_t tempoTick = UINT32_MAX, meterTick = UINT32_MAX;
    int found = 0;
    // Other chunks are skipped uncounted, and fewer tracks than declared are accepted if there is
    // at least one.
    while (found < tracks && end - p >= 8) {
        const uint32_t length = Read32(p + 4);
        const bool isTrack = std::memcmp(p, "MTrk", 4) == 0;
        p += 8;
        if (length > uint32_t(end - p)) return KH_MIDI_TRUNCATED;
        const uint8_t* trackEnd = p + length;
        if (isTrack) {
            ++found;
            if (!WalkTrack(p, trackEnd, &t, &tempoTick, &meterTick)) return KH_MIDI_MALFORMED;
        }
        p = trackEnd;
    }
    if (found == 0) return KH_MIDI_MALFORMED;
    // Written only on success; a null timing just checks the image.
    if (timing) *timing = t;
    return KH_MIDI_OK;
}

extern "C" KH_API int kh_midi_file_tempo(const char* path, double* bpm, int* numerator, int* denominator) {
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) return KH_MIDI_UNREADABLE;
    std::vector<uint8_t> image;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(f) : -1;
    ok = size >= 0 && size <= kMaxImage && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        image.resize(size_t(size));
        ok = std::fread(image.data(), 1, image.size(), f) == image.size();
    }
    std::fclose(f);
    if (!ok) return KH_MIDI_UNREADABLE;
    KH_MIDI_TIMING t;
    const int r = kh_midi_image_timing(image.data(), image.size(), &t);
    if (r != KH_MIDI_OK) return r;
    if (bpm) *bpm = t.bpm;
    if (numerator) *numerator = t.numerator;
    if (denominator) *denominator = t.denominator;
    return KH_MIDI_OK;
}
