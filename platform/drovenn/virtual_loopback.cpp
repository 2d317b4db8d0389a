// What the virtual output played, kept by its device frame number for the
// virtual input's loopback.  The output stores each block as its WASAPIPROC
// hands it over (it plays from the frame the buffer has reached), and the
// silence of an underrun when it happens; the input reads, for each of its
// frames, the output frame that was playing one delay before that frame's
// instant.  One writer (the output's thread), one reader (the input's
// thread); the samples are relaxed atomics so that the two never race, and
// the ring lives in static storage so that neither thread allocates.
#include "virtual_loopback.h"
#include "virtual_device_settings.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

namespace {

// 2^20 mono frames: about 23 s at 44,100 Hz.  A delay plus buffer longer than
// the ring hears silence.
constexpr uint64_t kCableFrames = 1u << 20;

struct Cable {
    std::atomic<float> frames[kCableFrames];
    std::atomic<uint64_t> newest{0};  // one past the last frame stored
    std::atomic<bool> live{false};
    std::atomic<int64_t> startNs{0};
    std::atomic<DWORD> freq{44100};
    std::atomic<double> speed{1.0};
};
Cable g_cable;

int64_t Nanoseconds(EndpointClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool VirtualLoopbackOn() { return virtual_devices::LoopbackOn(); }
double VirtualLatencyMs(bool input) { return virtual_devices::LatencyMs(input); }
DWORD VirtualLatencyFrames(bool input, DWORD freq) {
    return static_cast<DWORD>(virtual_devices::LatencyFrames(input, freq));
}

void CableStart(EndpointClock::time_point start, DWORD freq, double speed) {
    Cable& c = g_cable;
    c.live.store(false);
    c.newest.store(0);
    c.startNs.store(Nanoseconds(start));
    c.freq.store(freq);
    c.speed.store(speed);
    c.live.store(true, std::memory_order_release);
}

void CableStop() { g_cable.live.store(false); }

void CablePlayed(const float* samples, DWORD frames, DWORD chans, float gain, uint64_t first) {
    Cable& c = g_cable;
    if (chans == 0) return;
    for (DWORD i = 0; i < frames; ++i) {
        float sum = 0;
        for (DWORD k = 0; k < chans; ++k) sum += samples[static_cast<size_t>(i) * chans + k];
        c.frames[(first + i) % kCableFrames].store(gain * sum / static_cast<float>(chans), std::memory_order_relaxed);
    }
    if (first + frames > c.newest.load(std::memory_order_relaxed))
        c.newest.store(first + frames, std::memory_order_release);
}

void CableSilence(uint64_t first, DWORD frames) {
    Cable& c = g_cable;
    for (DWORD i = 0; i < frames; ++i) c.frames[(first + i) % kCableFrames].store(0.0f, std::memory_order_relaxed);
    if (first + frames > c.newest.load(std::memory_order_relaxed))
        c.newest.store(first + frames, std::memory_order_release);
}

void CableCapture(float* out, DWORD frames, DWORD chans, DWORD freq, double speed, EndpointClock::time_point at,
                  double delayMs) {
    const Cable& c = g_cable;
    const bool live = c.live.load(std::memory_order_acquire);
    const uint64_t newest = c.newest.load(std::memory_order_acquire);
    const double outFreq = c.freq.load(), outSpeed = c.speed.load();
    // The output frame playing at this block's first instant, one delay back,
    // and the output frames per input frame.
    const double seconds = static_cast<double>(Nanoseconds(at) - c.startNs.load()) / 1e9;
    const double first = seconds * outFreq * outSpeed - delayMs * outFreq / 1000.0;
    const double step = outFreq * outSpeed / (static_cast<double>(freq) * speed);
    for (DWORD i = 0; i < frames; ++i) {
        float v = 0;
        const double f = first + i * step;
        if (live && f >= 0) {
            const auto k = static_cast<uint64_t>(f);
            if (k < newest && k + kCableFrames > newest) v = c.frames[k % kCableFrames].load(std::memory_order_relaxed);
        }
        for (DWORD ch = 0; ch < chans; ++ch) out[static_cast<size_t>(i) * chans + ch] = v;
    }
}
