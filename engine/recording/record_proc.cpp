// The capture callback: trims the latency from the start of the take,
// converts each block to 44,100 Hz mono 16-bit and hands it to the take
// writer through the take ring.
//
// It runs on the capture thread (the audio library's recording thread, the
// WASAPI or the ASIO thread), whose cycle must not stretch: a late cycle
// loses input.  So it only reads the block, converts it into the ring
// allocated when the take was armed and moves the ring's end with one
// atomic store.  It does not allocate, take a lock, open or write a file,
// or wake another thread: the take writer (take_writer.cpp) appends the ring
// to the take file, patches its sizes and releases the take semaphore, and
// it polls the ring, so that not even a wake-up is a system call here.  A
// full ring drops the block and counts it rather than waiting.  It logs the
// take's latency once, through the lock-free queue; the latency itself was
// measured on the host's thread when the take was armed.  The monitor's push
// stream answers "busy" to a capture thread rather than wait for the
// run-time's lock, and what it cannot take waits in a fixed backlog.
#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/capture_gaps.h"
#include "devices/device_codes.h"
#include "devices/device_state.h"
#include "devices/levels.h"
#include "devices/push_backlog.h"
#include "playback/transport_links.h"
#include "recording/input_control.h"
#include "recording/take_recorder.h"
#include "recording/take_state.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// More latency than any input path holds (device buffers, the input's
// backlog of two seconds, the output's buffer): a figure past it is a failed
// measurement, not a latency to skip.
constexpr int64_t kMostLatencyMs = 5000;

// The monitor's push stream answers "busy" while a host holds the core (the
// capture threads are real-time ones), and refuses a block its full queue
// cannot take: such blocks wait here.  One second of the capture at its
// largest (44,100 Hz stereo 16-bit), less than the stream's own queue, so
// that a full backlog always fits once the stream has room.
constexpr DWORD kMonitorBacklogBytes = 44100 * 2 * 2;
uint8_t gMonitorBacklogBytes[kMonitorBacklogBytes];
PushBacklog gMonitorBacklog{gMonitorBacklogBytes, kMonitorBacklogBytes, &gTake.monitorBytesDropped};

int16_t SampleAt(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

// Converts `frames` frames of the capture format to the take format at `out`
// (silence for a null `in`).
void ConvertFrames(const uint8_t* in, uint32_t frames, int rate, int channels, uint8_t* out) {
    if (!in) {
        std::memset(out, 0, size_t(frames) * (rate == 22050 ? 4 : 2));
        return;
    }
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

// Copies `frames` capture frames, converted, into the ring at byte `pos`
// (counted since the take started), in two pieces where the ring wraps.
void ConvertIntoRing(const uint8_t* in, uint32_t frames, int rate, int channels, uint64_t pos) {
    const uint32_t outPerFrame = rate == 22050 ? 4 : 2;
    const uint32_t at = static_cast<uint32_t>(pos % kTakeRingBytes);
    uint32_t first = (kTakeRingBytes - at) / outPerFrame;  // the ring's size is a multiple of 4: no frame straddles its end
    if (first > frames) first = frames;
    ConvertFrames(in, first, rate, channels, gTake.takeRing + at);
    ConvertFrames(in ? in + first * 2u * static_cast<uint32_t>(channels) : nullptr, frames - first, rate, channels,
                  gTake.takeRing);
}

// One block of the capture, or of silence where `buffer` is null (a gap the
// input lost); RecordProc's work for it.
void TakeBlock(const uint8_t* buffer, DWORD length) {
    TakeState& t = gTake;
    const int rate = gDevices.recordRate == 22050 ? 22050 : 44100;
    const int channels = gDevices.recordChannels == 2 ? 2 : 1;
    const uint32_t frameBytes = 2u * static_cast<uint32_t>(channels);
    const uint64_t first = t.capturedFrames;  // this block's first frame on the capture's count
    t.capturedFrames += length / frameBytes;
    if (buffer) t.deliveredFrames += length / frameBytes;
    // Past the punch-out: the gate closes with the first block that starts
    // after the punch-out's frame, not before what a busy core held back.
    if (t.punchedOut.load(std::memory_order_relaxed) && int64_t(first) >= t.punchOutCaptureFrame.load(std::memory_order_relaxed))
        gDevices.recordGate.store(0, std::memory_order_relaxed);
    // Acquire: the gate publishes the punch's capture frame and latency, the
    // take flags the take ring.
    const bool gate = gDevices.recordGate.load(std::memory_order_acquire) != 0;
    if (buffer && (gate || links.recordTest.load(std::memory_order_acquire))) {
        if (DWORD m = t.monitorStream.load()) PushWithBacklog(gMonitorBacklog, m, buffer, length);
        MeasureInput(buffer, length);
    }
    if ((!links.accompaniedRecording.load(std::memory_order_acquire) && !links.freeRecording.load(std::memory_order_acquire)) ||
        !gate || !t.takeRing)
        return;

    int32_t skip = t.latencySkip.load();
    if (skip == -1 && t.punchCaptureFrame.load() >= 0) {
        // Placed by positions: the punch's sound starts `late` frames into
        // this block.
        const int64_t late = t.punchCaptureFrame.load() - int64_t(first);
        if (late > int64_t(kMostLatencyMs) * rate / 1000) {
            // Further ahead than any input holds back: a clock read wrong.
            // Skipping that much would drop what was sung; the measured
            // latency places the take instead.
            LogLineRealtime("Punch placement not used: %lld frames ahead of the capture\n",
                            static_cast<long long>(late));
        } else {
            skip = late > 0 ? static_cast<int32_t>(late * frameBytes) : 0;
            skip -= skip % static_cast<int32_t>(frameBytes);
            LogLineRealtime("Record latency: %.f ms of freq: %d, chans: %d.\n", gDevices.recordLatency.load(), rate, channels);
        }
    }
    if (skip == -1) {
        const float armed = t.armedLatency.load();
        // A failed measurement (none, negative, or past any device's) skips
        // nothing: the take keeps all that was sung, a little late.
        const bool sound = armed >= 0.0f && armed <= float(kMostLatencyMs);
        if (!sound && armed > kLatencyUnmeasured)
            LogLineRealtime("Latency measurement failed (%.f ms): none compensated\n", armed);
        const float l = sound ? armed : 0.0f;
        gDevices.recordLatency = l;
        const double bytes = static_cast<double>(rate) * l * channels / 500.0;
        skip = bytes > 0 ? static_cast<int32_t>(bytes) : 0;
        skip -= skip % static_cast<int32_t>(frameBytes);
        LogLineRealtime("Record latency: %.f ms of freq: %d, chans: %d.\n", l, rate, channels);
    }
    if (static_cast<uint32_t>(skip) >= length) {
        t.latencySkip.store(skip - static_cast<int32_t>(length));
        return;
    }
    const uint8_t* in = buffer ? buffer + skip : nullptr;
    const uint32_t frames = (length - static_cast<uint32_t>(skip)) / frameBytes;
    const uint64_t bytes = uint64_t(frames) * (rate == 22050 ? 4 : 2);
    // The take writer frees room as it appends; a block that finds too
    // little is dropped whole and counted (the take's end logs it), since
    // waiting for the writer would stall the device.  Its place is owed as
    // silence, which goes in before the next block that fits with it, so
    // that the blocks after a drop keep their place in the take.
    const uint64_t owed = t.ringSilenceOwed;
    const uint64_t pos = t.ringWritten.load(std::memory_order_relaxed);
    if (pos + owed + bytes - t.ringRead.load(std::memory_order_acquire) > kTakeRingBytes) {
        t.ringOverrunBytes.fetch_add(bytes, std::memory_order_relaxed);
        // Half the ring at most: more silence than the ring could take with
        // a block is not owed (a writer held up that long shifts the take
        // by the rest), so the take always goes on once the writer is back.
        t.ringSilenceOwed = std::min<uint64_t>(owed + bytes, kTakeRingBytes / 2);
    } else if (owed + bytes > 0) {
        const uint32_t outPerFrame = rate == 22050 ? 4 : 2;
        ConvertIntoRing(nullptr, static_cast<uint32_t>(owed / outPerFrame), rate, channels, pos);
        ConvertIntoRing(in, frames, rate, channels, pos + owed);
        t.ringSilenceOwed = 0;
        // Release: the writer that sees the new end sees the bytes before it.
        t.ringWritten.store(pos + owed + bytes, std::memory_order_release);
    }
    t.latencySkip.store(0);
}

}  // namespace

BOOL WINAPI RecordProc(DWORD, const void* buffer, DWORD length, void*) {
    KESTRUNE_REALTIME_SCOPE;
    const uint32_t frameBytes = gDevices.recordChannels == 2 ? 4u : 2u;
    const auto* block = static_cast<const uint8_t*>(buffer);
    // The endpoint input's gaps that fall in or before this block, each
    // filled with silence where it fell (the other inputs have none).
    const bool endpoint = InputKind(gDevices.inputDevice) == DeviceKind::Wasapi;
    uint64_t at = 0, gap = 0;
    while (endpoint && NextCaptureGap(&at, &gap) && at <= gTake.deliveredFrames + length / frameBytes) {
        const DWORD before = at > gTake.deliveredFrames ? static_cast<DWORD>(at - gTake.deliveredFrames) * frameBytes : 0;
        if (before) TakeBlock(block, before);
        block += before;
        length -= before;
        DropCaptureGap();
        // In pieces of a tenth of a second, as the capture's own blocks come.
        for (uint64_t left = gap; left > 0;) {
            const uint64_t piece = left < 4410 ? left : 4410;
            TakeBlock(nullptr, static_cast<DWORD>(piece) * frameBytes);
            left -= piece;
        }
    }
    TakeBlock(block, length);
    return TRUE;
}
