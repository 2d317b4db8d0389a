// The loopback of the virtual devices (KESTRUNE_VIRTUAL_LOOPBACK=1): the
// virtual capture hears what the null output played, delayed by the output
// and input latency the devices report (KESTRUNE_VIRTUAL_LATENCY_MS,
// "OUT" or "OUT,IN" milliseconds), as a cable from the output to the input of
// a sound card would.  Without the loopback the latency still adds to what
// the devices report as buffered (BASS_DATA_AVAILABLE).  The null output's update thread stores every block it
// renders by its frame number on the output clock; the capture reads the
// frames that were playing one latency before each of its own frames, placed
// by the instant each was captured on the capture's own clock (not by when
// its thread got to run).  Both run under the core lock.  Unset, nothing
// here is used.
#include "core.h"
#include "virtual_device_settings.h"

#include <cmath>
#include <cstdlib>

namespace halvor {
namespace {

constexpr double kRingSeconds = 16;

struct Ring {
    std::vector<float> frames;  // mono, by output frame number modulo the size
    QWORD newest = 0;           // one past the last frame stored
    DWORD freq = 0;
};
Ring g_ring;

}  // namespace

double VirtualLatencyMs(bool input) { return virtual_devices::LatencyMs(input); }

DWORD VirtualLatencyFrames(bool input, DWORD freq) {
    return static_cast<DWORD>(virtual_devices::LatencyFrames(input, freq));
}

void LoopbackPrepare(DWORD freq) {
    if (!virtual_devices::LoopbackOn()) return;
    Ring& r = g_ring;
    if (r.freq != freq || r.frames.empty()) {
        r.frames.assign(static_cast<size_t>(kRingSeconds * freq), 0.0f);
        r.freq = freq;
    }
}

void LoopbackPlayed(const float* mix, DWORD frames, DWORD chans, DWORD freq, QWORD first) {
    if (!virtual_devices::LoopbackOn()) return;
    Ring& r = g_ring;
    if (r.freq != freq || r.frames.empty()) LoopbackPrepare(freq);  // a second output at another rate
    const size_t n = r.frames.size();
    for (DWORD i = 0; i < frames; ++i) {
        float s = 0;
        for (DWORD c = 0; c < chans; ++c) s += mix[static_cast<size_t>(i) * chans + c];
        r.frames[(first + i) % n] = s / static_cast<float>(chans);
    }
    r.newest = first + frames;
}

bool LoopbackCapture(float* out, DWORD frames, DWORD chans, DWORD freq, float gain, DeviceClock::time_point at) {
    if (!virtual_devices::LoopbackOn()) return false;
    double first = 0;
    DWORD outFreq = 0;
    const Ring& r = g_ring;
    if (!NullOutputFrameAt(at, &first, &outFreq) || r.frames.empty() || outFreq != r.freq) {
        std::fill(out, out + static_cast<size_t>(frames) * chans, 0.0f);
        return true;
    }
    // Each captured frame holds what the output played one output and one
    // input latency before the instant it was captured, as a cable would.
    const double step = static_cast<double>(outFreq) / freq;
    first -= (VirtualLatencyMs(false) + VirtualLatencyMs(true)) * outFreq / 1000.0;
    const size_t n = r.frames.size();
    for (DWORD i = 0; i < frames; ++i) {
        const double at_frame = first + i * step;
        float v = 0;
        if (at_frame >= 0) {
            const auto k = static_cast<QWORD>(at_frame);
            if (k < r.newest && k + n > r.newest) v = r.frames[k % n];
        }
        for (DWORD c = 0; c < chans; ++c) out[static_cast<size_t>(i) * chans + c] = gain * v;
    }
    return true;
}

}  // namespace halvor
