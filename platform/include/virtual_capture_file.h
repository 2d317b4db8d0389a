/* The capture file of the virtual inputs (KESTRUNE_CAPTURE_WAV), read by one
 * rule for the core run-time's capture device, the virtual WASAPI input and
 * the virtual ASIO driver: whatever libsndfile opens, 1 to 8 channels at
 * 1,000 to 384,000 Hz, at most ten minutes (the file's own header never
 * decides more).  Read when a device opens, on the host's thread.
 */
#ifndef VIRTUAL_CAPTURE_FILE_H
#define VIRTUAL_CAPTURE_FILE_H

#include <sndfile.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace virtual_devices {

struct CaptureFile {
    std::vector<float> samples;  // interleaved; empty = silence
    int channels = 1;
    int rate = 44100;
};

// The file named by `path` (KESTRUNE_CAPTURE_WAV when null); empty samples
// when there is none or it cannot be read: an unreadable file gives silence,
// as no file does.
inline CaptureFile ReadCaptureFile(const char* path = nullptr) {
    CaptureFile c;
    if (!path) path = std::getenv("KESTRUNE_CAPTURE_WAV");
    if (!path || !*path) return c;
    SF_INFO info{};
    SNDFILE* f = sf_open(path, SFM_READ, &info);
    if (!f) return c;
    if (info.channels >= 1 && info.channels <= 8 && info.samplerate >= 1000 && info.samplerate <= 384000) {
        const sf_count_t most = static_cast<sf_count_t>(info.samplerate) * 600;
        const sf_count_t step = 4096;
        std::vector<float> piece(static_cast<size_t>(step) * info.channels);
        sf_count_t total = 0;
        for (sf_count_t got; total < most && (got = sf_readf_float(f, piece.data(), std::min(step, most - total))) > 0;) {
            c.samples.insert(c.samples.end(), piece.begin(), piece.begin() + got * info.channels);
            total += got;
        }
        c.channels = info.channels;
        c.rate = info.samplerate;
        if (total < 2) c.samples.clear();
    }
    sf_close(f);
    return c;
}

}  // namespace virtual_devices

#endif
