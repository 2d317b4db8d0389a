/*
 * Writes the header of a PCM WAV file ahead of its samples and later fills in the two sizes from
 * the file's real length. WriteWavHeader writes at the current position, so it must run before any
 * sample; PatchWavSizes needs a seekable file. Numbers are stored low byte first, whatever the
 * host's byte order.
 */
#include "export/wav_file.h"

#include "tracks/wave_file.h"

#include <cerrno>
#include <cstring>

namespace {

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The flush makes a failed write show up here rather than at a later close.
bool WriteField(std::FILE* file, long offset, uint32_t value) {
    uint8_t bytes[4];
    Put32(bytes, value);
    return std::fseek(file, offset, SEEK_SET) == 0 && std::fwrite(bytes, 1, 4, file) == 4 && std::fflush(file) == 0;
}

bool ReadField(std::FILE* file, long offset, uint32_t* value) {
    uint8_t bytes[4];
    if (std::fseek(file, offset, SEEK_SET) != 0 || std::fread(bytes, 1, 4, file) != 4) return false;
    *value = Get32(bytes);
    return true;
}

}  // namespace

bool WriteWavHeader(std::FILE* file, uint32_t rate, uint16_t channels, uint16_t bits, bool streaming) {
    uint8_t h[kWavHeaderSize] = {};
    if (streaming) {
        Put32(h + 4, kWavStreamingSize);
        Put32(h + 40, kWavStreamingSize);
    }
    // Bytes per frame: 16 bits x 2 channels / 8 = 4, which at 44,100 Hz gives a byte rate of
    // 176,400.
    const uint16_t block = static_cast<uint16_t>(bits * channels / 8);
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    Put32(h + 16, 16);
    Put16(h + 20, 1);
    Put16(h + 22, channels);
    Put32(h + 24, rate);
    Put32(h + 28, rate * block);
    Put16(h + 32, block);
    Put16(h + 34, bits);
    std::memcpy(h + 36, "data", 4);
    return std::fwrite(h, 1, sizeof h, file) == sizeof h;
}

bool PatchWavSizes(std::FILE* file, bool verify) {
    if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_END) != 0) return false;
    const long size = std::ftell(file);
    // Also catches the -1 of a failed ftell, and keeps the subtractions below from going negative.
    if (size < kWavHeaderSize) {
        errno = EINVAL;
        return false;
    }
    // Sizes beyond the 32-bit fields cannot be told: the writer stops before
    // them, and a file that passes them anyway is refused rather than wrapped.
    if (!WaveDataFits(static_cast<uint64_t>(size - kWavHeaderSize))) {
        errno = EFBIG;
        return false;
    }
    // A file of 1,044 bytes gets 1,036 here and 1,000 as its data size.
    const uint32_t riff = static_cast<uint32_t>(size - 8);
    const uint32_t data = static_cast<uint32_t>(size - kWavHeaderSize);
    // This leaves the position at byte 44, so samples written afterwards would overwrite the first
    // ones.
    if (!WriteField(file, 4, riff) || !WriteField(file, 40, data)) return false;
    if (!verify) return true;
    uint32_t riffBack = 0, dataBack = 0;
    if (!ReadField(file, 4, &riffBack) || !ReadField(file, 40, &dataBack) || riffBack != riff || dataBack != data) {
        // A mere mismatch sets no errno, so EIO is supplied.
        if (errno == 0) errno = EIO;
        return false;
    }
    return true;
}
