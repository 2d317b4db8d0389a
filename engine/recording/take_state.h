// The state of a take and of the record input around it.  The host's thread
// arms and ends takes; the capture thread (the audio library's recording
// thread, the WASAPI or the ASIO thread) runs RecordProc; the mixing thread
// runs the punch syncs.  They share these fields without a lock: what two
// of them touch is atomic, the plain fields are set before the take flag or
// the record gate publishes them (release, acquire on the other side), and
// the take ring has one writer, the capture thread, and one reader, the take
// writer thread (take_writer.cpp), which alone appends to the take file while
// the take runs; the take stop joins it and drains the rest.
#pragma once

#include "core/platform.h"

#include <atomic>
#include <cstdint>

// One second of the take format: 44,100 Hz mono 16-bit, the largest batch
// appended to the take file at once.
constexpr uint32_t kTakeBufferBytes = 88200;
constexpr uint32_t kTakeBytesPerSecond = 88200;
// The ring between the capture and the take writer: eight seconds, so that a
// writer held up by a slow disk for seconds loses nothing.  A multiple of
// four bytes: a frame of either capture rate (2 or 4 take bytes) never
// straddles its end.
constexpr uint32_t kTakeRingBytes = 8 * kTakeBytesPerSecond;
constexpr uint32_t kTakeHeaderBytes = 44;
constexpr float kLatencyUnmeasured = -1e30f;

struct TakeState {
    std::atomic<int32_t> recognitionOn{0};  // the take goes to track 0
    float recordStartBar = 0;               // punch-in of an accompanied take, bars
    float recordEndBar = 0;                 // punch-out, 0 = none
    std::atomic<DWORD> recordHandle{0};     // running capture of a normal input (the punch syncs read it)
    std::atomic<int32_t> latencySkip{0};    // capture bytes still to drop; -1 = measure first
    // Converted audio on its way to the take file: kTakeRingBytes, written at
    // ringWritten (capture, release) and read at ringRead (take writer,
    // release); both count bytes since the take started and only grow.
    uint8_t* takeRing = nullptr;
    std::atomic<uint64_t> ringWritten{0};
    std::atomic<uint64_t> ringRead{0};
    std::atomic<uint64_t> ringOverrunBytes{0};  // take bytes of blocks dropped on a full ring
    uint64_t ringSilenceOwed = 0;  // of those, not yet made up by silence in the ring (capture thread)
    uint8_t* takeBuffer = nullptr;              // kTakeBufferBytes: the batch being appended (take writer)
    std::atomic<uint32_t> takeDataLength{0};  // PCM bytes in the take file (lead-in included), stored after they are in it
    std::atomic<HANDLE> takeSemaphore{nullptr};  // released after each batch written (take writer, host and worker read it)
    std::atomic<uint32_t> takePeak{0};        // largest |sample| since the take started
    std::atomic<DWORD> monitorStream{0};      // push stream in the output mixer playing the input
    std::atomic<int32_t> writeFailed{0};      // a batch could not be written: the gate stays closed
    std::atomic<uint64_t> monitorBytesDropped{0};  // input bytes the monitor stream could not take in time
    // The take's latency, measured on the host's thread when the take is armed
    // (the measurement takes device and core locks); the first block that is
    // not placed by positions skips it.  kLatencyUnmeasured skips nothing.
    std::atomic<float> armedLatency{kLatencyUnmeasured};
    // With a normal output and input the punch-in is placed by positions,
    // not by the first block: the byte position of the punch in its stream
    // (-1 = none), and, from the punch-in on, the capture frame (counted
    // from the capture's start) that holds the punch's sound (-1 = unknown:
    // the first block's start counts, less the measured latency).
    int64_t punchBytes = -1;
    std::atomic<int64_t> punchCaptureFrame{-1};
    // Placed by positions, a punched take also knows the capture frame that
    // holds the punch-out's sound with the slack after it (-1 = unknown: the
    // gate closes at the punch-out).  The punch-out fires on the mixing
    // thread, while what the input captured before it may still wait in its
    // backlog behind a busy core: the gate stays open until the capture has
    // handed over that frame (punchedOut set; RecordProc closes it).
    std::atomic<int64_t> punchOutCaptureFrame{-1};
    std::atomic<int32_t> punchedOut{0};
    // Frames handed to RecordProc since the capture started, with the
    // silence it filled in for the input's gaps (devices/capture_gaps.h):
    // the input's own time line.  deliveredFrames counts the handed ones
    // only, the count the gaps are placed on.  Capture thread only.
    uint64_t capturedFrames = 0;
    uint64_t deliveredFrames = 0;
    // The null output's dropout count when the take was armed (host thread
    // only); underrunKnown is false when the run-time cannot tell.
    DWORD underrunsAtStart = 0;
    bool underrunKnown = false;
    // Likewise the frames the inputs outside the run-time (the endpoints)
    // had lost to a stalled capture thread when the take was armed.
    DWORD captureLostAtStart = 0;
    bool captureLossKnown = false;
    // Record input control.
    std::atomic<int32_t> autoAdjust{0};
    std::atomic<float> inputVolumeRequest{-1.0f};  // the automatic level's volume for the device (-1: none)
    int32_t monitorFlag = 0;
    uint32_t savedInputSwitches = 0;
    float savedInputVolume = -1.0f;
};

extern TakeState gTake;
