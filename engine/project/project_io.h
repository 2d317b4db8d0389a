// Little-endian 32-bit fields of project files, read and written through
// buffered streams.
#pragma once

#include <cstdint>
#include <cstdio>

inline uint32_t GetU16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline bool WriteU32(std::FILE* file, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    return std::fwrite(b, 1, 4, file) == 4;
}

// False on a short read (the value is then left alone).
inline bool ReadU32(std::FILE* file, uint32_t* v) {
    uint8_t b[4];
    if (std::fread(b, 1, 4, file) != 4) return false;
    *v = GetU32(b);
    return true;
}

inline bool ReadI32(std::FILE* file, int32_t* v) {
    uint32_t u;
    if (!ReadU32(file, &u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
}
