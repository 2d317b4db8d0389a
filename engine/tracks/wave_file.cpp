/*
 * Builds the WAV header in memory byte by byte and later overwrites its two size fields in place.
 * The data limit is kept apart from the files, in an atomic that any thread may read.
 */
#include "tracks/wave_file.h"

#include <atomic>

namespace {

// Read by the take writer on the capture thread: an atomic, never a lock.
std::atomic<uint64_t> waveDataLimit{kWaveDataLimit};

// Low byte first whatever the machine's byte order: 44100 (0xAC44) is stored as 44 AC.
void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

}  // namespace

uint64_t WaveDataLimit() { return waveDataLimit.load(std::memory_order_relaxed); }

void SetWaveDataLimit(uint64_t bytes) {
    waveDataLimit.store(bytes == 0 || bytes > kWaveDataLimit ? kWaveDataLimit : bytes, std::memory_order_relaxed);
}

bool WriteWaveHeader(std::FILE* file, int channels, uint32_t riffSize, uint32_t dataBytes) {
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    Put32(h + 4, riffSize);
    Put32(h + 16, 16);
    Put16(h + 20, 1);  // PCM
    Put16(h + 22, static_cast<uint32_t>(channels));
    Put32(h + 24, 44100);
    // Bytes per second, then bytes per frame: stereo gives 176400 and 4.
    Put32(h + 28, 88200u * static_cast<uint32_t>(channels));
    Put16(h + 32, 2u * static_cast<uint32_t>(channels));
    Put16(h + 34, 16);
    h[36] = 'd';
    h[37] = 'a';
    h[38] = 't';
    h[39] = 'a';
    Put32(h + 40, dataBytes);
    return std::fwrite(h, 1, sizeof h, file) == sizeof h;
}

// `dataBytes` must be within kWaveDataLimit, or the sum wraps. The file position is left at 44,
// where the samples begin.
bool PatchWaveSizes(std::FILE* file, uint32_t dataBytes) {
    uint8_t v[4];
    Put32(v, dataBytes + 36);
    if (std::fseek(file, 4, SEEK_SET) != 0 || std::fwrite(v, 1, 4, file) != 4) return false;
    Put32(v, dataBytes);
    return std::fseek(file, 40, SEEK_SET) == 0 && std::fwrite(v, 1, 4, file) == 4;
}
