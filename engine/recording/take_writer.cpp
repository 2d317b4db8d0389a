// The take writer: the thread that moves the capture's converted audio from
// the take ring into the take file, one second at a time, so that the
// capture thread never waits for the disk.
//
// Each batch is appended with the file opened, its sizes patched and closed
// again, so that the take file is a valid WAV of everything written at every
// moment (whenever the process dies).  Only after that is the new take data
// length published (release; the recognition worker reads it with acquire
// after its wake-up) and the take semaphore released: the worker never reads
// past a whole batch.  The writer polls the ring with a short sleep rather
// than being woken, because a wake-up would be a system call on the capture
// thread.
#include "recording/take_writer.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/device_state.h"
#include "recording/input_control.h"
#include "recording/take_recorder.h"
#include "recording/take_state.h"
#include "tracks/wave_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// 10 ms: a batch reaches the file at most this long after its last block.
constexpr DWORD kWriterPollMs = 10;

HANDLE writerThread = nullptr;
std::atomic<int> writerStop{0};

void WriteFailed(uint32_t kept) {
    gDevices.recordGate.store(0, std::memory_order_relaxed);
    gTake.writeFailed.store(1);
    LogLine("Take file write failed. errno=%d, %u bytes kept\n", errno, kept);
}

// Appends `fill` bytes of the batch buffer to the take file; true when a
// batch was written (the worker is then due a wake-up).
bool AppendBatch(uint32_t fill) {
    TakeState& t = gTake;
    if (fill == 0 || t.writeFailed.load()) return false;
    const uint32_t before = t.takeDataLength.load(std::memory_order_relaxed);
    // The take file's 32-bit size fields must not wrap: a batch is cut to
    // whole samples that still fit, and the take ends there with what it holds.
    const uint64_t limit = WaveDataLimit();
    const bool full = uint64_t(before) + fill > limit;
    if (full) fill = limit > before ? static_cast<uint32_t>(limit - before) & ~1u : 0;
    std::FILE* f = std::fopen(g.takeFile, "r+b");
    if (!f) {
        // No take file: the batch is dropped (the length still counts it, as
        // the file's own size decides what a merge takes).
        t.takeDataLength.store(before + fill, std::memory_order_release);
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
    t.takeDataLength.store(now, std::memory_order_release);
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

DWORD WINAPI TakeWriterMain(void*) {
    while (!writerStop.load(std::memory_order_acquire)) {
        ApplyRequestedInputVolume();  // the capture thread's automatic level
        if (WriteTakeBatches(false) == 0) Sleep(kWriterPollMs);
    }
    return 0;
}

}  // namespace

bool OpenTakeRing() {
    TakeState& t = gTake;
    t.ringWritten.store(0);
    t.ringRead.store(0);
    t.ringOverrunBytes.store(0);
    t.ringSilenceOwed = 0;
    t.takeRing = static_cast<uint8_t*>(std::calloc(kTakeRingBytes, 1));
    t.takeBuffer = static_cast<uint8_t*>(std::calloc(kTakeBufferBytes, 1));
    if (t.takeRing && t.takeBuffer) return true;
    CloseTakeRing();
    return false;
}

void CloseTakeRing() {
    TakeState& t = gTake;
    std::free(t.takeRing);
    t.takeRing = nullptr;
    std::free(t.takeBuffer);
    t.takeBuffer = nullptr;
}

uint32_t TakeBytesPending() {
    const TakeState& t = gTake;
    return static_cast<uint32_t>(t.ringWritten.load(std::memory_order_acquire) - t.ringRead.load(std::memory_order_relaxed));
}

uint32_t WriteTakeBatches(bool final) {
    TakeState& t = gTake;
    if (!t.takeRing || !t.takeBuffer) return 0;
    uint32_t batches = 0;
    for (;;) {
        // Acquire: the bytes up to ringWritten were converted before it moved.
        const uint64_t written = t.ringWritten.load(std::memory_order_acquire);
        const uint64_t read = t.ringRead.load(std::memory_order_relaxed);
        const uint64_t ready = written - read;
        if (ready == 0 || (!final && ready < kTakeBufferBytes)) break;
        const uint32_t fill = ready < kTakeBufferBytes ? static_cast<uint32_t>(ready) : kTakeBufferBytes;
        const uint32_t at = static_cast<uint32_t>(read % kTakeRingBytes);
        const uint32_t first = fill < kTakeRingBytes - at ? fill : kTakeRingBytes - at;
        std::memcpy(t.takeBuffer, t.takeRing + at, first);
        std::memcpy(t.takeBuffer + first, t.takeRing, fill - first);
        // Release: the capture may reuse the room once the copy is done.
        t.ringRead.store(read + fill, std::memory_order_release);
        const bool appended = AppendBatch(fill);
        if (appended && !final) SignalTakeSemaphore();
        // After a failed write the take ends: what the ring still holds is dropped.
        if (t.writeFailed.load()) {
            t.ringRead.store(t.ringWritten.load(std::memory_order_acquire), std::memory_order_release);
            break;
        }
        ++batches;
    }
    return batches;
}

uint32_t StartTakeWriter() {
    writerStop.store(0, std::memory_order_release);
    writerThread = CreateThread(nullptr, 0, TakeWriterMain, nullptr, 0, nullptr);
    if (writerThread) return 0;
    const DWORD code = GetLastError();
    LogLine("create take writer thread error, code=%d.\n", static_cast<int>(code));
    return code ? static_cast<uint32_t>(code) : 1u;
}

void StopTakeWriter() {
    if (HANDLE thread = writerThread) {
        writerThread = nullptr;
        writerStop.store(1, std::memory_order_release);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    // The capture has stopped: everything it delivered goes in now.
    WriteTakeBatches(true);
}
