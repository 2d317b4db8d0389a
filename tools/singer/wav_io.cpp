/*
 * Moves mono 16-bit audio to and from disk through libsndfile and writes a take's notes as CSV.
 * Failures come back as false, and the tone writer hands its samples to the plain WAV writer.
 */
#include "singer.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>

namespace singer {

bool WriteWav(const std::string& path, const std::vector<int16_t>& pcm, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    sf_count_t n = sf_write_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    // The close stands first so that the handle is released even after a short write.
    return sf_close(f) == 0 && n == static_cast<sf_count_t>(pcm.size());
}

bool WriteToneWav(const std::string& path, double seconds, double hz, int amplitude, int rate) {
    // A zero or negative length gives an empty buffer, hence a WAV without samples.
    std::vector<int16_t> pcm(static_cast<size_t>(seconds > 0 ? seconds * rate : 0));
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return WriteWav(path, pcm, rate);
}

bool ReadWav(const std::string& path, std::vector<int16_t>& pcm, int* rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return false;
    if (info.channels < 1 || info.channels > 64 || info.frames < 0) {
        sf_close(f);
        return false;
    }
    std::vector<int16_t> block(4096 * static_cast<size_t>(info.channels));
    // Cleared only once the header has passed, so a failed open leaves the caller's samples alone.
    pcm.clear();
    for (;;) {
        sf_count_t got = sf_readf_short(f, block.data(), 4096);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i) {
            int sum = 0;
            for (int c = 0; c < info.channels; ++c) sum += block[i * info.channels + c];
            // Channels are averaged, truncating toward zero: 3 and -6 give -1.
            pcm.push_back(static_cast<int16_t>(sum / info.channels));
        }
    }
    if (rate) *rate = info.samplerate;
    sf_close(f);
    return true;
}

bool WriteTruthCsv(const std::string& path, const Take& take) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "onset,offset,pitch\n");
    for (const TruthNote& n : take.notes) std::fprintf(f, "%.6f,%.6f,%d\n", n.onset, n.offset, n.pitch);
    // Closing flushes buffered rows, so a full disk may show up only here.
    return std::fclose(f) == 0;
}

}  // namespace singer
