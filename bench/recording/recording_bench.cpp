// The capture path in one run:
//
// 1. Cost per 10 ms block: RecordProc fed 441-frame blocks of 16-bit audio
//    (44,100 Hz mono, 44,100 Hz stereo, 22,050 Hz stereo), converting them
//    to the take format into the take ring, and the take writer's pass after
//    each block appending one-second batches to a take file on disk with its
//    sizes patched (the writer runs in place of its thread, so that both
//    halves are timed and the lag is exact), against libsndfile appending the same
//    converted blocks to a WAV file (sf_writef_short per block, the header
//    updated by libsndfile at close); nanoseconds per block and the ratio.
// 2. Lag: for every captured sample, the audio time from its arrival in
//    RecordProc to the batch that puts it into the take file (the design
//    goal: at most one batch, about 1 s).
//
// 3. Calibration (not in the smoke run): `kestrune latency` on the virtual
//    loopback of each family (normal devices, WASAPI endpoints, ASIO driver)
//    with an output and an input latency of 64 to 2,048 frames each;
//    on the loopback the devices' report is exact (the buffered output plus
//    the configured latencies), so measured minus reported is the error of
//    the measurement (and of the take placement it relies on).
//
// Usage: recording_bench [--smoke] [path/to/kestrune]
#include "core/module_state.h"
#include "devices/device_state.h"
#include "playback/transport_links.h"
#include "recording/take_recorder.h"
#include "recording/take_state.h"
#include "recording/take_writer.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBlockFrames = 441;

std::vector<int16_t> Signal(size_t samples) {
    std::vector<int16_t> s(samples);
    uint32_t x = 12345;
    for (auto& v : s) {
        x = x * 1664525u + 1013904223u;
        v = int16_t(x >> 17);
    }
    return s;
}

void WriteTakeHeader(const std::string& path) {
    uint8_t h[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                     0x44, 0xAC, 0, 0, 0x88, 0x58, 0x01, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(h, 1, 44, f);
    std::fclose(f);
}

struct Result {
    double engineNs = 0, peerNs = 0, maxLagS = 0, meanLagS = 0;
};

Result Run(int rate, int channels, size_t blocks, const std::string& dir) {
    Result r;
    const uint32_t inFrames = rate == 22050 ? kBlockFrames / 2 : kBlockFrames;
    const uint32_t outFrames = rate == 22050 ? inFrames * 2 : inFrames;  // take frames a block adds
    const std::vector<int16_t> in = Signal(size_t(inFrames) * channels * 64);
    const std::string take = dir + "take.wav";
    std::snprintf(g.takeFile, sizeof g.takeFile, "%s", take.c_str());
    WriteTakeHeader(take);
    OpenTakeRing();
    gTake.takeDataLength.store(0);
    gTake.latencySkip.store(0);
    gTake.writeFailed.store(0);
    gDevices.recordRate = rate;
    gDevices.recordChannels = channels;
    gDevices.recordGate = 1;
    links.accompaniedRecording = 1;

    // Lag: a block arriving at audio time t (its last sample) is in the file
    // once takeDataLength passes its end.
    std::vector<double> arrivals;  // end of each block in take bytes -> arrival time
    double lagSum = 0;
    size_t lagCount = 0, firstPending = 0;
    uint64_t takeBytes = 0;
    const uint32_t blockBytes = inFrames * channels * 2;
    const auto t0 = Clock::now();
    for (size_t b = 0; b < blocks; ++b) {
        const int16_t* p = in.data() + (b % 64) * inFrames * channels;
        RecordProc(0, p, blockBytes, nullptr);
        WriteTakeBatches(false);
        takeBytes += uint64_t(outFrames) * 2;
        arrivals.push_back(double(b + 1) * outFrames / 44100.0);
        const uint64_t inFile = gTake.takeDataLength.load();
        while (firstPending < arrivals.size() && uint64_t(firstPending + 1) * outFrames * 2 <= inFile) {
            // Its first sample arrived one block before its end.
            const double lag = arrivals.back() - (arrivals[firstPending] - double(outFrames) / 44100.0);
            r.maxLagS = std::max(r.maxLagS, lag);
            lagSum += lag;
            ++lagCount;
            ++firstPending;
        }
    }
    r.engineNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(blocks);
    r.meanLagS = lagCount ? lagSum / double(lagCount) : 0;
    links.accompaniedRecording = 0;
    gDevices.recordGate = 0;
    CloseTakeRing();

    // The peer: the same conversion done by the caller, libsndfile appending.
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open((dir + "peer.wav").c_str(), SFM_WRITE, &info);
    std::vector<int16_t> mono(kBlockFrames + 1);
    const auto t1 = Clock::now();
    for (size_t b = 0; b < blocks; ++b) {
        const int16_t* p = in.data() + (b % 64) * inFrames * channels;
        for (uint32_t i = 0, o = 0; i < inFrames; ++i) {
            int16_t v = p[i * channels];
            if (channels == 2) v = std::max(v, p[i * 2 + 1]);
            mono[o++] = v;
            if (rate == 22050) mono[o++] = v;
        }
        sf_writef_short(sf, mono.data(), rate == 22050 ? inFrames * 2 : inFrames);
    }
    sf_close(sf);
    r.peerNs = std::chrono::duration<double, std::nano>(Clock::now() - t1).count() / double(blocks);
    (void)takeBytes;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const size_t blocks = smoke ? 400 : 60000;  // 4 s or 10 min of audio
    const std::string dir = (std::filesystem::temp_directory_path() / "kestrune-recording-bench/").string();
    std::filesystem::create_directories(dir);
    std::printf("capture path, %zu blocks of 10 ms each\n", blocks);
    std::printf("%-22s %12s %12s %8s %10s %10s\n", "format", "engine ns", "sndfile ns", "ratio", "max lag s", "mean lag s");
    const struct {
        const char* name;
        int rate, channels;
    } formats[] = {{"44100 Hz mono", 44100, 1}, {"44100 Hz stereo", 44100, 2}, {"22050 Hz stereo", 22050, 2}};
    bool ok = true;
    for (const auto& f : formats) {
        const Result r = Run(f.rate, f.channels, blocks, dir);
        std::printf("%-22s %12.0f %12.0f %8.2f %10.3f %10.3f\n", f.name, r.engineNs, r.peerNs,
                    r.peerNs > 0 ? r.engineNs / r.peerNs : 0.0, r.maxLagS, r.meanLagS);
        // One batch, and the block whose arrival set it off.
        ok = ok && r.maxLagS <= 1.0 + 0.011 && r.maxLagS > 0;
    }
    if (!smoke) {
        const std::string cli = argc > 2 ? argv[2] : (std::filesystem::path(argv[0]).parent_path() / "../bin/kestrune").string();
        std::printf("calibration of `kestrune latency` on the loopback\n%-8s %-10s %12s %12s %10s\n", "frames", "family",
                    "measured ms", "reported ms", "error ms");
        const struct {
            const char* name;
            const char* input;
        } families[] = {{"normal", "--input 0"}, {"endpoints", ""}, {"driver", "--input 131072"}};
        for (int frames : {64, 128, 256, 512, 1024, 2048}) {
            for (const auto& family : families) {
                char command[1024];
                const double ms = frames / 44.1;
                std::snprintf(command, sizeof command,
                              "KESTRUNE_VIRTUAL_LOOPBACK=1 KESTRUNE_VIRTUAL_LATENCY_MS=%.3f,%.3f %s latency %s --workdir %s 2>/dev/null",
                              ms, ms, cli.c_str(), family.input, (dir + "latency").c_str());
                double measured = -1, reported = -1;
                if (std::FILE* p = popen(command, "r")) {
                    char line[256];
                    while (std::fgets(line, sizeof line, p))
                        std::sscanf(line, "round trip: %lf ms measured, %lf ms reported", &measured, &reported);
                    pclose(p);
                }
                if (measured < 0) std::printf("%-8d %-10s %12s\n", frames, family.name, "no click");
                else std::printf("%-8d %-10s %12.2f %12.2f %10.2f\n", frames, family.name, measured, reported, measured - reported);
            }
        }
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
