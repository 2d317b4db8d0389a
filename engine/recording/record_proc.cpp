// The capture callback: trims the latency from the start of the take,
// converts each block to 44,100 Hz mono 16-bit and appends it to the take
// file one second at a time.
#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/device_state.h"
#include "devices/levels.h"
#include "playback/transport_links.h"
#include "recording/input_control.h"
#include "recording/take_recorder.h"
#include "recording/take_state.h"
#include "tracks/wave_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>

namespace {

int16_t SampleAt(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

// Converts `frames` frames of the capture format to the take format at `out`.
void ConvertFrames(const uint8_t* in, uint32_t frames, int rate, int channels, uint8_t* out) {
    for (uint32_t i = 0; i < frames; ++i) {
        int16_t v = SampleAt(in);
        if (channels == 2) {
            const int16_t r = SampleAt(in + 2);
            if (r > v) v = r;  // stereo becomes mono by the larger of the two
        }
        in += 2 * channels;
        const auto u = static_cast<uint16_t>(v);
        out[0] = static_cast<uint8_t>(u);
        out[1] = static_cast<uint8_t>(u >> 8);
        out += 2;
        if (rate == 22050) {
            out[0] = static_cast<uint8_t>(u);
            out[1] = static_cast<uint8_t>(u >> 8);
            out += 2;
        }
    }
}

void WriteFailed(uint32_t kept) {
    gDevices.recordGate.store(0, std::memory_order_relaxed);
    gTake.writeFailed.store(1);
    LogLine("Take file write failed. errno=%d, %u bytes kept\n", errno, kept);
}

}  // namespace

bool FlushTakeBuffer() {
    TakeState& t = gTake;
    uint32_t fill = t.takeBufferFill;
    t.takeBufferFill = 0;
    if (fill == 0 || !t.takeBuffer || t.writeFailed.load()) return false;
    const uint32_t before = t.takeDataLength.load();
    // The take file's 32-bit size fields must not wrap: a batch is cut to
    // whole samples that still fit, and the take ends there with what it holds.
    const uint64_t limit = WaveDataLimit();
    const bool full = uint64_t(before) + fill > limit;
    if (full) fill = limit > before ? static_cast<uint32_t>(limit - before) & ~1u : 0;
    std::FILE* f = std::fopen(g.takeFile, "r+b");
    if (!f) {
        // No take file: the batch is dropped (the length still counts it, as
        // the file's own size decides what a merge takes).
        t.takeDataLength.store(before + fill);
        return false;
    }
    // The data goes in first and the sizes after, so that the file is a valid
    // WAV of what it holds at every moment, whenever the process dies.
    bool ok = std::fseek(f, static_cast<long>(kTakeHeaderBytes + before), SEEK_SET) == 0 &&
              std::fwrite(t.takeBuffer, 1, fill, f) == fill && std::fflush(f) == 0;
    uint32_t now = before + fill;
    if (!ok) {
        // What reached the disk stays: whole samples up to the end of the file.
        std::fseek(f, 0, SEEK_END);
        const long end = std::ftell(f);
        now = end > static_cast<long>(kTakeHeaderBytes + before) ? static_cast<uint32_t>(end) - kTakeHeaderBytes : before;
        if (now > before + fill) now = before + fill;
        now &= ~1u;
    }
    const bool patched = PatchWaveSizes(f, now) && std::fflush(f) == 0;
    std::fclose(f);
    t.takeDataLength.store(now);
    if (!ok || !patched) {
        WriteFailed(now);
        return false;
    }
    if (full) {
        errno = EFBIG;
        WriteFailed(now);
    }
    return fill > 0;
}

BOOL WINAPI RecordProc(DWORD, const void* buffer, DWORD length, void*) {
    KESTRUNE_REALTIME_SCOPE;
    TakeState& t = gTake;
    const int rate = gDevices.recordRate == 22050 ? 22050 : 44100;
    const int channels = gDevices.recordChannels == 2 ? 2 : 1;
    const uint32_t frameBytes = 2u * static_cast<uint32_t>(channels);
    const uint64_t first = t.capturedFrames;  // this block's first frame on the capture's count
    t.capturedFrames += length / frameBytes;
    // Past the punch-out: the gate closes with the first block that starts
    // after the punch-out's frame, not before what a busy core held back.
    if (t.punchedOut.load(std::memory_order_relaxed) && int64_t(first) >= t.punchOutCaptureFrame.load(std::memory_order_relaxed))
        gDevices.recordGate.store(0, std::memory_order_relaxed);
    // Acquire: the gate publishes the punch's capture frame and latency, the
    // take flags the take buffer.
    const bool gate = gDevices.recordGate.load(std::memory_order_acquire) != 0;
    if (gate || links.recordTest.load(std::memory_order_acquire)) {
        if (DWORD m = t.monitorStream.load()) BASS_StreamPutData(m, buffer, length);
        MeasureInput(buffer, length);
    }
    if ((!links.accompaniedRecording.load(std::memory_order_acquire) && !links.freeRecording.load(std::memory_order_acquire)) ||
        !gate || !t.takeBuffer)
        return TRUE;

    int32_t skip = t.latencySkip.load();
    if (skip == -1 && t.punchCaptureFrame.load() >= 0) {
        // Placed by positions: the punch's sound starts `late` frames into
        // this block.
        const int64_t late = t.punchCaptureFrame.load() - int64_t(first);
        skip = late > 0 ? static_cast<int32_t>(std::min<int64_t>(late * frameBytes, INT32_MAX - 1)) : 0;
        skip -= skip % static_cast<int32_t>(frameBytes);
        LogLineRealtime("Record latency: %.f ms of freq: %d, chans: %d.\n", gDevices.recordLatency.load(), rate, channels);
    }
    if (skip == -1) {
        const float armed = t.armedLatency.load();
        const float l = armed > kLatencyUnmeasured ? armed : MeasureLatency(true);
        gDevices.recordLatency = l;
        // A negative latency (a failed measurement) skips nothing.
        const double bytes = static_cast<double>(rate) * l * channels / 500.0;
        skip = bytes > 0 ? static_cast<int32_t>(bytes) : 0;
        skip -= skip % static_cast<int32_t>(frameBytes);
        LogLineRealtime("Record latency: %.f ms of freq: %d, chans: %d.\n", l, rate, channels);
    }
    if (static_cast<uint32_t>(skip) >= length) {
        t.latencySkip.store(skip - static_cast<int32_t>(length));
        return TRUE;
    }
    const auto* in = static_cast<const uint8_t*>(buffer) + skip;
    uint32_t frames = (length - static_cast<uint32_t>(skip)) / frameBytes;
    const uint32_t outPerFrame = rate == 22050 ? 4 : 2;
    bool signal = false;
    // A block that does not fit the free room is converted in pieces, with a
    // flush before each piece that would overflow the buffer.
    while (frames > 0) {
        if (t.takeBufferFill + frames * outPerFrame > kTakeBufferBytes) {
            if (t.takeBufferFill > 0) {
                signal = FlushTakeBuffer() || signal;
                if (t.writeFailed.load()) break;
            }
        }
        uint32_t fit = (kTakeBufferBytes - t.takeBufferFill) / outPerFrame;
        if (fit > frames) fit = frames;
        ConvertFrames(in, fit, rate, channels, t.takeBuffer + t.takeBufferFill);
        t.takeBufferFill += fit * outPerFrame;
        in += fit * frameBytes;
        frames -= fit;
    }
    t.latencySkip.store(0);
    if (signal) SignalTakeSemaphore();
    return TRUE;
}
