// The worker's framing and FFT, over KissFFT, for programs that have no core
// run-time at hand.
#include "singer.h"

#include <kiss_fftr.h>

#include <cmath>
#include <vector>

namespace singer {

namespace {
constexpr int64_t kBytesPerMinute = 5292000;  // 44,100 x 60 x 2
}

// The spacing jumps at the limits: 125 BPM gives 24 frames a beat, 20 ms apart, while 124 gives
// 48, about 10 ms apart.
int FramesPerBeat(int tempo) { return tempo > 124 ? 24 : tempo >= 83 ? 48 : 72; }

int BeatsPerBar(int meter_code) {
    switch (meter_code) {
    case 0: return 4;
    case 1: return 3;
    case 2: return 2;
    default: return 3;
    }
}

size_t ForEachFrame(const int16_t* pcm, size_t samples, int tempo, int meter_code,
                    const std::function<void(const float*)>& frame) {
    if (tempo <= 0) return 0;
    const int fpb = FramesPerBeat(tempo), bpb = BeatsPerBar(meter_code);
    // The bar is truncated from its own product, not taken as bpb * beat: at 130 BPM in 4/4 a beat
    // is 40707 bytes and a bar 162830, 2 more than four beats.
    const int64_t beat = kBytesPerMinute / tempo, bar = kBytesPerMinute * bpb / tempo;
    const int64_t step = kBytesPerMinute / (int64_t{tempo} * fpb);
    const int64_t length = static_cast<int64_t>(samples) * 2;
    kiss_fftr_cfg cfg = kiss_fftr_alloc(4096, 0, nullptr, nullptr);
    std::vector<float> in(4096), mag(2048);
    std::vector<kiss_fft_cpx> out(2049);
    size_t count = 0;
    for (int64_t n = 0;; ++n) {
        for (int b = 0; b < bpb; ++b) {
            for (int f = 0; f < fpb; ++f) {
                int64_t start = n * bar + b * beat + f * step;
                // The only way out of the endless bar loop, so the FFT state is freed here.
                if (start + 8192 >= length) {
                    kiss_fftr_free(cfg);
                    return count;
                }
                const int16_t* p = pcm + start / 2;  // a byte offset inside a sample counts from that sample
                double mean = 0;
                for (int i = 0; i < 4096; ++i) mean += in[i] = p[i] / 32768.0f;
                mean /= 4096;
                for (float& v : in) v -= static_cast<float>(mean);
                kiss_fftr(cfg, in.data(), out.data());
                // Bin 2048, the last of the 2049, is dropped. The scale gives a full-scale sine
                // centred on a bin a magnitude of about 1.
                for (int k = 0; k < 2048; ++k) mag[k] = std::sqrt(out[k].r * out[k].r + out[k].i * out[k].i) * (2.0f / 4096.0f);
                frame(mag.data());
                ++count;
            }
        }
    }
}

// Must truncate exactly as ForEachFrame does, or the times drift from the frames. At 120 BPM in
// 4/4, index 200 is beat 4, frame 8: 176400 + 8 * 918 = 183744 bytes, about 2.083 s. The tempo
// must be above 0.
double FrameStartSeconds(size_t index, int tempo, int meter_code) {
    const int fpb = FramesPerBeat(tempo), bpb = BeatsPerBar(meter_code);
    const int64_t beat = kBytesPerMinute / tempo, bar = kBytesPerMinute * bpb / tempo;
    const int64_t step = kBytesPerMinute / (int64_t{tempo} * fpb);
    int64_t beats = static_cast<int64_t>(index) / fpb, f = static_cast<int64_t>(index) % fpb;
    int64_t start = beats / bpb * bar + beats % bpb * beat + f * step;
    return static_cast<double>(start / 2) / 44100.0;
}

}  // namespace singer
