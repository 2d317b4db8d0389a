// The callbacks the devices call on their own threads.  They read the
// handles of the device state without a lock and never allocate.
#include "core/runtime_api.h"
#include "devices/capture_gaps.h"
#include "devices/device_setup.h"
#include "devices/device_state.h"
#include "devices/push_backlog.h"

namespace {

// The output mixer's next `length` bytes, or 0 when there is none or the read
// fails.  On a device thread the core answers "busy" instead of waiting for a
// host that holds its lock: then nothing is read, and the device plays what
// it has buffered until its next callback reads again.
DWORD ReadOutputMixer(void* buffer, DWORD length) {
    DWORD mixer = gDevices.outputMixer;
    if (!mixer) return 0;
    if (gDevices.markOutputBlocks.load(std::memory_order_relaxed)) {
        const QWORD at = BASS_ChannelGetPosition(mixer, BASS_POS_BYTE);
        if (at == static_cast<QWORD>(-1)) return 0;  // busy: the block is read, and marked, next time
        gDevices.outputBlockStart = at;
    }
    DWORD got = BASS_ChannelGetData(mixer, buffer, length);
    if (got == static_cast<DWORD>(-1)) {
        (void)BASS_ErrorGetCode();  // fetched and dropped: the device plays silence
        return 0;
    }
    return got;
}

// Captured blocks that the input's push stream could not take at once (the
// core was busy, or the stream's queue full: a device thread neither waits
// nor grows it) wait here and go in first at the next callback.  A callback
// late by up to a second of real time (after which the endpoint driver counts
// the time as lost) is followed by all the periods it missed at once, and a
// busy core refuses them all: eight seconds of 48 kHz stereo float hold twice
// that second also where it carries four times the bytes, at 192 kHz stereo,
// or on the virtual endpoints' clock at four times real time (the tests').
// Two seconds of the format held only half a second of real time there, and
// a stall of that length on a loaded machine lost captured audio.
constexpr DWORD kInputBacklogBytes = 8 * 48000 * 2 * 4;
uint8_t gInputBacklogBytes[kInputBacklogBytes];
PushBacklog gInputBacklog{gInputBacklogBytes, kInputBacklogBytes, &gDevices.inputBytesDropped};

}  // namespace

DWORD WINAPI PullOutputProc(DWORD, void* buffer, DWORD length, void*) {
    KESTRUNE_REALTIME_SCOPE;
    return ReadOutputMixer(buffer, length);
}

DWORD WINAPI WasapiProc(void* buffer, DWORD length, void* user) {
    KESTRUNE_REALTIME_SCOPE;
    if (user == nullptr) return ReadOutputMixer(buffer, length);
    DWORD converter = gDevices.wasapiInputConverter, push = gDevices.wasapiInputPushStream;
    if (converter && push) {
        // A dropped block is a gap the take fills with silence, so that the
        // frames after it keep their place.
        const DWORD dropped = PushWithBacklog(gInputBacklog, push, buffer, length);
        NoteCaptureBlock(length - dropped, dropped);
        // Pieces of at most 50,000 bytes, each bounded by the room left, so that
        // the fixed buffer is never overrun; what does not fit stays in the
        // converter for the next callback.
        DWORD total = 0;
        while (total < kWasapiConversionBufferSize) {
            DWORD room = kWasapiConversionBufferSize - total;
            DWORD piece = room < kWasapiConversionPiece ? room : kWasapiConversionPiece;
            DWORD got = BASS_ChannelGetData(converter, gWasapiConversionBuffer + total, piece);
            if (got == 0 || got == static_cast<DWORD>(-1)) break;
            total += got > piece ? piece : got;
        }
        if (const DeviceState::RecordCallback proc = gDevices.recordProc.load(std::memory_order_acquire)) proc(0, gWasapiConversionBuffer, total, nullptr);
    }
    return 1;  // keep capturing
}

DWORD WINAPI AsioProc(BOOL isInput, DWORD, void* buffer, DWORD length, void* user) {
    KESTRUNE_REALTIME_SCOPE;
    if (isInput) {
        if (const DeviceState::RecordCallback proc = gDevices.recordProc.load(std::memory_order_acquire)) proc(0, buffer, length, user);
        return 0;
    }
    return ReadOutputMixer(buffer, length);
}

void WINAPI MidiInProc(DWORD, double time, const BYTE* buffer, DWORD length, void*) {
    KESTRUNE_REALTIME_SCOPE;
    constexpr DWORD kRawMode = BASS_MIDI_EVENTS_RAW | BASS_MIDI_EVENTS_SYNC;
    if (DWORD synth = gDevices.midiInputSynth) BASS_MIDI_StreamEvents(synth, kRawMode, buffer, length);
    // Acquire: the MIDI take was begun before the gate opened.
    if (!gDevices.recordGate.load(std::memory_order_acquire)) return;
    if (IsBound(DS_DecodeRaw)) DS_DecodeRaw(static_cast<int>(length), buffer, time);
    if (DWORD take = gDevices.midiTakeStream) BASS_MIDI_StreamEvents(take, kRawMode, buffer, length);
}
