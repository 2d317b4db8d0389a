// Mixer benchmark: 32 stereo 16-bit WAV sources, half of them at 48 kHz (so
// resampled), mixed into a 44.1 kHz float mix, against `sox -m` on the same
// files (its 48 kHz inputs resampled by sox's own rate effect in piped sox
// processes, since sox -m mixes only equal rates).  Prints the real-time
// factor of each (audio seconds per CPU second; sox's CPU counts its child
// processes) and their ratio, and the number of heap allocations made on the
// mixing path after the first second of warm-up (counted by the malloc and
// operator new hooks below).
//
//   mixer_bench [--smoke] [--seconds N]      (default 600 s of audio; --smoke: 2 s)
#include "allocation_counter.h"
#include "cpu_time.h"
#include "halvor.h"
#include "quamber.h"

#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>


namespace {

constexpr int kSources = 32;

bool WriteSource(const std::string& path, int rate, double hz, double seconds) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) return false;
    std::vector<short> block(2 * 65536);
    const long total = static_cast<long>(seconds * rate);
    for (long at = 0; at < total;) {
        long n = std::min<long>(65536, total - at);
        for (long i = 0; i < n; ++i) {
            double t = static_cast<double>(at + i) / rate;
            short v = static_cast<short>(3000 * std::sin(2 * M_PI * hz * t) + 500 * std::sin(2 * M_PI * 3.1 * hz * t));
            block[2 * i] = v;
            block[2 * i + 1] = static_cast<short>(-v);
        }
        sf_write_short(sf, block.data(), 2 * n);
        at += n;
    }
    sf_close(sf);
    return true;
}


}  // namespace

int main(int argc, char** argv) {
    double seconds = 600;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--smoke")) seconds = 2;
        else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
    }
    char tmpl[] = "/tmp/mixer_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = std::string(tmpl) + "/";
    std::vector<std::string> files;
    for (int i = 0; i < kSources; ++i) {
        int rate = i % 2 ? 48000 : 44100;
        files.push_back(dir + "s" + std::to_string(i) + "_" + std::to_string(rate) + ".wav");
        if (!WriteSource(files.back(), rate, 110.0 + 37 * i, seconds)) {
            std::fprintf(stderr, "cannot write %s\n", files.back().c_str());
            return 1;
        }
    }

    // ---- ours ----
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_MIXER_END);
    for (const std::string& f : files) {
        HSTREAM s = BASS_StreamCreateFile(FALSE, f.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        if (!s || !BASS_Mixer_StreamAddChannel(mixer, s, BASS_MIXER_CHAN_NORAMPIN)) {
            std::fprintf(stderr, "cannot add %s: %d\n", f.c_str(), BASS_ErrorGetCode());
            return 1;
        }
    }
    std::vector<float> buf(2 * 4410);  // 100 ms per read
    double ours_audio = 0, warm = 0;
    bool counting = false;
    double cpu0 = CpuSeconds(RUSAGE_SELF);
    auto wall0 = std::chrono::steady_clock::now();
    for (;;) {
        if (ours_audio >= 1.0 && !counting) {
            counting = true;  // warm-up over: count from here
            CountAllocations(true);
            warm = ours_audio;
        }
        DWORD n = BASS_ChannelGetData(mixer, buf.data(), static_cast<DWORD>(buf.size() * 4));
        if (n == 0 || n == static_cast<DWORD>(-1)) break;
        ours_audio += n / 8.0 / 44100;
    }
    CountAllocations(false);
    double ours_cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
    double ours_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    long allocations = CountedAllocations();
    BASS_StreamFree(mixer);

    // ---- sox -m on the same files ----
    std::string cmd = "sox -m";
    for (const std::string& f : files)
        cmd += f.find("_48000") != std::string::npos ? " \"|sox " + f + " -p rate -h 44100\"" : " " + f;
    cmd += " -t raw -e floating-point -b 32 - > /dev/null 2>" + dir + "sox.log";
    double child0 = CpuSeconds(RUSAGE_CHILDREN);
    auto swall0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double sox_cpu = CpuSeconds(RUSAGE_CHILDREN) - child0;
    double sox_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - swall0).count();
    std::filesystem::remove_all(dir);
    if (rc != 0) {
        std::fprintf(stderr, "sox failed (%d)\n", rc);
        return 1;
    }

    double ours_rtf = ours_audio / ours_cpu, sox_rtf = seconds / sox_cpu;
    std::printf("mix: %d stereo sources (%d resampled from 48 kHz) -> 44.1 kHz float, %.1f s of audio\n", kSources,
                kSources / 2, ours_audio);
    std::printf("ours: %.2f s CPU (%.2f s wall), real-time factor %.1f\n", ours_cpu, ours_wall, ours_rtf);
    std::printf("sox -m: %.2f s CPU over its processes (%.2f s wall), real-time factor %.1f\n", sox_cpu, sox_wall,
                sox_rtf);
    std::printf("ratio ours/sox (real-time factor, CPU): %.2f\n", ours_rtf / sox_rtf);
    if (AllocationsCountable()) std::printf("allocations on the mixing path after %.1f s of warm-up: %ld\n", warm, allocations);
    else std::printf("allocations not counted in a sanitizer build\n");
    return std::fabs(ours_audio - seconds) < 0.5 ? 0 : 1;
}
