/*
 * Turns a melody and its meter code into one flat run of bytes, and parses such bytes back. Both
 * directions share the byte-wise integer format and the hash, so a change to the record layout has
 * to be made in the encoder and the decoder together. Decoding builds a local melody and hands it
 * over after the last check.
 */
#include "project_part.h"

#include <cstring>

namespace nolvari {

namespace {

void PutU32(std::vector<uint8_t>& b, uint32_t v) {
    // Shifting makes the order independent of the host: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The unsigned multiply wraps modulo 2^32, as the hash requires; zero bytes give the starting
// value.
uint32_t Fnv1a(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

}  // namespace

std::vector<uint8_t> EncodeProjectPart(const Melody& m, int meter_code) {
    std::vector<uint8_t> notes;
    notes.reserve(m.size() * kPartNoteSize);
    for (const Note& n : m) {
        PutU32(notes, static_cast<uint32_t>(n.start));
        PutU32(notes, static_cast<uint32_t>(n.length));
        notes.push_back(n.pitch);
        notes.insert(notes.end(), 3, 0);
    }
    std::vector<uint8_t> b;
    b.reserve(kPartHeaderSize + notes.size());
    for (char c : {'N', 'V', 'M', 'P'}) b.push_back(static_cast<uint8_t>(c));
    PutU32(b, kPartVersion);
    PutU32(b, static_cast<uint32_t>(kPartHeaderSize + notes.size()));
    PutU32(b, static_cast<uint32_t>(meter_code));
    PutU32(b, static_cast<uint32_t>(m.size()));
    PutU32(b, Fnv1a(notes.data(), notes.size()));
    b.insert(b.end(), notes.begin(), notes.end());
    return b;
}

size_t DecodeProjectPart(const uint8_t* data, size_t size, Melody& out, int& meter_code) {
    if (!data || size < kPartHeaderSize || std::memcmp(data, "NVMP", 4) != 0) return 0;
    uint32_t version = GetU32(data + 4);
    uint32_t part_size = GetU32(data + 8);
    int32_t meter = static_cast<int32_t>(GetU32(data + 12));
    uint32_t count = GetU32(data + 16);
    uint32_t checksum = GetU32(data + 20);
    if (version == 0 || version > kPartVersion) return 0;
    // The part may be shorter than the data, so later reads are bounded by part_size.
    if (part_size < kPartHeaderSize || part_size > size) return 0;
    if (count > static_cast<uint32_t>(kMaxNotes)) return 0;
    // Widening keeps the product from wrapping, and the check above keeps the subtraction from
    // going below zero; two notes need 48 - 24 = 24 bytes.
    if (static_cast<uint64_t>(count) * kPartNoteSize != part_size - kPartHeaderSize) return 0;
    if (meter < 0 || meter > 255) return 0;
    const uint8_t* p = data + kPartHeaderSize;
    if (Fnv1a(p, part_size - kPartHeaderSize) != checksum) return 0;
    Melody m;
    m.reserve(count);
    for (uint32_t i = 0; i < count; ++i, p += kPartNoteSize) {
        if (p[9] || p[10] || p[11]) return 0;
        m.push_back({GetU32(p), GetU32(p + 4), p[8]});
    }
    if (!IsWellFormed(m)) return 0;
    out.swap(m);
    meter_code = meter;
    // At least 24 here, so 0 is free to mean failure.
    return part_size;
}

}  // namespace nolvari
