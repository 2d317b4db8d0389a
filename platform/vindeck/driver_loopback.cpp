// The open driver's frame clock, the virtual driver's configured latency and
// what its inputs hear (the loopback, or a capture file); see
// driver_loopback.h for the timing they follow.
#include "driver_loopback.h"
#include "virtual_capture_file.h"
#include "virtual_device_settings.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <vector>

int VindeckSetError(int code);

namespace {

constexpr int kMaxOutputs = 32;
constexpr size_t kMaxCaptureFrames = 48000u * 600u;  // ten minutes at 48 kHz, whatever the file says

// Frames done, and within a buffer the input frames handed so far and the
// first frame of the output being filled.  The driver's thread writes them;
// a reader on that thread (a callback) sees them exact, another thread sees
// the last whole buffer or the one in progress.
std::atomic<bool> g_clockRunning{false};
std::atomic<QWORD> g_framesDone{0}, g_inputEnd{0}, g_outputAt{0};

struct Loopback {
    bool on = false;
    std::vector<float> ring;  // mono, by output frame number modulo the size
    QWORD delay = 0;          // Lout + Lin, frames
    bool fed[kMaxOutputs] = {};
    int outputs = 0, fedCount = 0;
};
Loopback g_loopback;

// KESTRUNE_CAPTURE_WAV as the inputs hear it without the loopback: mono (the
// mean of its channels) at the driver's rate, looped.
std::vector<float> g_capture;

void LoadCapture(double rate) {
    g_capture.clear();
    const virtual_devices::CaptureFile file = virtual_devices::ReadCaptureFile();
    if (file.samples.empty()) return;
    std::vector<float> mono(file.samples.size() / static_cast<size_t>(file.channels));
    for (size_t i = 0; i < mono.size(); ++i) {
        float sum = 0;
        for (int c = 0; c < file.channels; ++c) sum += file.samples[i * static_cast<size_t>(file.channels) + c];
        mono[i] = sum / static_cast<float>(file.channels);
    }
    if (file.rate == static_cast<int>(rate) || mono.size() < 2) {
        g_capture = std::move(mono);
        return;
    }
    // Linear interpolation to the driver's rate, once, here.
    const double ratio = file.rate / rate;
    const auto n = std::min(static_cast<size_t>(double(mono.size() - 1) / ratio) + 1, kMaxCaptureFrames);
    g_capture.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double at = double(i) * ratio;
        const auto k = std::min(static_cast<size_t>(at), mono.size() - 2);
        const double t = at - double(k);
        g_capture[i] = static_cast<float>(mono[k] * (1.0 - t) + mono[k + 1] * t);
    }
}

}  // namespace

void DriverClockStart() {
    g_framesDone.store(0);
    g_inputEnd.store(0);
    g_outputAt.store(0);
    g_clockRunning.store(true);
}

void DriverBufferBegin(DWORD frames) {
    const QWORD done = g_framesDone.load(std::memory_order_relaxed);
    g_outputAt.store(done);
    g_inputEnd.store(done + frames);
}

void DriverBufferEnd(DWORD frames) {
    const QWORD done = g_framesDone.load(std::memory_order_relaxed) + frames;
    g_framesDone.store(done);
    g_outputAt.store(done);
    g_inputEnd.store(done);
}

void DriverClockStop() { g_clockRunning.store(false); }

DWORD VirtualDriverLatency(bool input, DWORD buffer, double rate) {
    const double ms = virtual_devices::LatencyMs(input);
    return buffer + (ms > 0 ? static_cast<DWORD>(std::lround(ms * rate / 1000.0)) : 0);
}

void VirtualLoopbackStart(double rate, DWORD buffer, const bool* fed, int outputs) {
    Loopback& l = g_loopback;
    l.on = virtual_devices::LoopbackOn();
    if (!l.on) {
        LoadCapture(rate);
        return;
    }
    g_capture.clear();
    l.delay = QWORD(VirtualDriverLatency(false, buffer, rate)) + VirtualDriverLatency(true, buffer, rate);
    // The oldest frame an input buffer asks for is `delay` before its first.
    l.ring.assign(static_cast<size_t>(l.delay + 2 * QWORD(buffer)), 0.0f);
    l.outputs = outputs < kMaxOutputs ? outputs : kMaxOutputs;
    l.fedCount = 0;
    for (int i = 0; i < l.outputs; ++i) {
        l.fed[i] = fed[i];
        l.fedCount += fed[i] ? 1 : 0;
    }
}

void VirtualLoopbackHear(float* input, QWORD first, DWORD frames) {
    const Loopback& l = g_loopback;
    if (!l.on) {
        // Input frame j hears frame j of the capture file, looped.
        const size_t n = g_capture.size();
        if (n)
            for (DWORD i = 0; i < frames; ++i) input[i] = g_capture[(first + i) % n];
        return;
    }
    const size_t n = l.ring.size();
    for (DWORD i = 0; i < frames; ++i) {
        const QWORD j = first + i;
        input[i] = j >= l.delay ? l.ring[(j - l.delay) % n] : 0.0f;
    }
}

void VirtualLoopbackPlayed(float* const* outputs, QWORD first, DWORD frames) {
    Loopback& l = g_loopback;
    if (!l.on) return;
    const size_t n = l.ring.size();
    for (DWORD i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < l.outputs; ++c)
            if (l.fed[c]) sum += outputs[c][i];
        l.ring[(first + i) % n] = l.fedCount ? sum / static_cast<float>(l.fedCount) : 0.0f;
    }
}

extern "C" KP_EXPORT QWORD WINAPI BASS_ASIO_GetPosition(BOOL input) {
    if (!VindeckDriverOpen()) {
        VindeckSetError(BASS_ASIO_ERROR_INIT);
        return static_cast<QWORD>(-1);
    }
    if (!g_clockRunning.load()) {
        VindeckSetError(BASS_ASIO_ERROR_START);
        return static_cast<QWORD>(-1);
    }
    VindeckSetError(BASS_ASIO_OK);
    return (input ? g_inputEnd : g_outputAt).load();
}
