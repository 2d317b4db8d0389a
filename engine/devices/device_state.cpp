/*
 * Holds the one device state that the setup, level and callback code share, and puts its setup
 * values back to their start values.
 */
#include "devices/device_state.h"

#include <cstring>

DeviceState gDevices;
uint8_t gWasapiConversionBuffer[kWasapiConversionBufferSize];

void ResetDeviceState() {
    // Handles, hooks and the recorder's fields survive: only the setup values restart.
    gDevices.outputDevice = kNoDevice;
    gDevices.outputChannel = -1;
    gDevices.inputDevice = kNoDevice;
    gDevices.inputChannel = -1;
    gDevices.recordRate = 44100;
    gDevices.recordChannels = 1;
    gDevices.outputVolume = 1.0f;
    gDevices.inputVolume = 1.0f;
    gDevices.accompanimentVolume = 1.0f;
    gDevices.sampleFormatFlag = 0;
    gDevices.outputDeviceName[0] = 0;
    gDevices.inputDeviceName[0] = 0;
}

void CopyDeviceName(char* dst, const char* src) {
    // Longer names are cut at 255 characters, so the zero always fits at dst[n].
    size_t n = src ? strnlen(src, kDeviceNameSize - 1) : 0;
    if (n) std::memcpy(dst, src, n);
    dst[n] = 0;
}
