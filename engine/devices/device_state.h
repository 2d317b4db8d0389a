// The device layer's state: the open output and input, their volumes, the
// output mixer that every playing source joins, and what the device callbacks
// read.  Written on the host's thread by device setup; the device, mixing and
// MIDI-input threads read the handles without a lock (the libraries validate
// handles, so a read of one freed meanwhile fails and yields 0 bytes).  What
// those threads read while the host may write it is atomic: a handle is
// cleared before it is freed, and the record gate publishes the take's start.
#pragma once

#include "core/platform.h"

#include <atomic>
#include <cstdint>

struct InstrumentEntry;

// Device codes: how the host names a device (see device_codes.h).
constexpr int32_t kNoDevice = -1;
constexpr int kDeviceNameSize = 256;
// The fixed buffer the WASAPI input path converts into: one second of
// 44,100 Hz mono 16-bit audio, read from the converter 50,000 bytes at a time.
constexpr uint32_t kWasapiConversionBufferSize = 88200;
constexpr uint32_t kWasapiConversionPiece = 50000;

struct DeviceState {
    int32_t outputDevice = kNoDevice;  // open output code, -1 = none
    int32_t outputChannel = -1;        // ASIO output pair (first channel), else -1
    int32_t inputDevice = kNoDevice;   // open input code, -1 = none
    int32_t inputChannel = -1;         // recording input, ASIO input channel or MIDI program
    float outputVolume = 1.0f;
    float inputVolume = 1.0f;
    float accompanimentVolume = 1.0f;
    uint32_t sampleFormatFlag = 0;  // 0 (16-bit) or BASS_SAMPLE_FLOAT: the output mixer's format
    int32_t wasapiAvailable = 0;    // 1 when an enabled WASAPI output endpoint exists
    char outputDeviceName[kDeviceNameSize] = {};
    char inputDeviceName[kDeviceNameSize] = {};
    // Read by the capture callback while a record test may change them.
    std::atomic<int32_t> recordRate{44100};
    std::atomic<int32_t> recordChannels{1};

    std::atomic<DWORD> outputMixer{0};  // decoding mixer on the no-sound device
    DWORD outputPullStream = 0;         // normal outputs only: the stream the device plays
    std::atomic<DWORD> midiInputSynth{0};  // MIDI inputs only: 16-channel synth in the output mixer
    int32_t midiInputBufferLength = 0;  // ms

    float averagedOutputLatency = 0;  // ms
    float averagedInputLatency = 0;   // ms
    // Written by the punch placement (mixing thread), the capture callback
    // and the host; read by all three.
    std::atomic<float> recordLatency{0};  // ms

    // Set by the take recorder; read by the input callbacks.  Opening the gate
    // (a release store) publishes the punch's capture frame and latency and the
    // MIDI take begun before it: the callbacks load it with acquire.
    std::atomic<int32_t> recordGate{0};       // 1 while take audio is being kept
    std::atomic<DWORD> midiTakeStream{0};     // MIDI take: raw input events are sent to it too
    // While set (a take places its punch-in), the output callback notes the
    // output mixer's position before each block it pulls, so that a sync
    // firing inside the block knows how far into the block it sounds.  It
    // publishes nothing (relaxed).
    std::atomic<int32_t> markOutputBlocks{0};
    QWORD outputBlockStart = 0;  // output mixer bytes; mixing thread only
    std::atomic<DWORD> wasapiInputConverter{0};   // reads the push stream as 44,100 Hz mono 16-bit
    std::atomic<DWORD> wasapiInputPushStream{0};  // WASAPI input frames are pushed here
    std::atomic<uint64_t> inputBytesDropped{0};   // captured bytes a busy core could not take in time (device_callbacks.cpp)
    // The recorder's capture callback (RecordProc), called by the WASAPI and
    // ASIO input paths; null while the recorder has not installed it.
    using RecordCallback = BOOL(WINAPI*)(DWORD handle, const void* buffer, DWORD length, void* user);
    std::atomic<RecordCallback> recordProc{nullptr};
    // Re-adds every plug-in instrument's channel to a new output mixer; set by
    // the instrument registry, null while it has none.
    void (*reAddInstrumentChannels)(DWORD mixer) = nullptr;
};

extern DeviceState gDevices;
// WASAPI input conversion buffer: written only by the WASAPI input thread.
extern uint8_t gWasapiConversionBuffer[kWasapiConversionBufferSize];

// The start values set before the first setup.
void ResetDeviceState();
// Copies a device or channel name into a 256-byte field: at most 255
// characters and the zero (null copies as empty).
void CopyDeviceName(char* dst, const char* src);
