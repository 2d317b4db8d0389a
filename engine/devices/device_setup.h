// Opening, switching and closing the output and input devices, and the
// callbacks through which the devices pull the output mixer and deliver input.
// All functions here run on the host's thread unless marked otherwise.
#pragma once

#include "core/platform.h"

#include <cstdint>

// Opens what the four in/out codes ask for, closing what no longer fits, and
// (re)creates the output mixer in the open output's format.  On return the
// pointers hold the codes actually open (-1 where opening failed).  0, or
// (output error << 16) | (input error & 0xFFFF) with the libraries' codes.
uint32_t SetupDevices(int32_t* out, int32_t* outCh, int32_t* in, int32_t* inCh);
// Closes every device, the output mixer and the no-sound device.  Returns 0.
uint32_t ReleaseDevices();
// The driver's control panel when the output code has the ASIO bit (as -1
// has): 0 or the driver's error; 0 without doing anything otherwise.
uint32_t ShowAsioPanel();
// Re-opens the ASIO driver with the current channels: 0 or the driver's error.
uint32_t RestartAsioDevice();

// Device callbacks (each on its library's thread; no allocation, no lock,
// no file I/O).  A failed read of the mixer yields 0 bytes, which the device
// plays as silence.
DWORD WINAPI PullOutputProc(DWORD handle, void* buffer, DWORD length, void* user);  // update thread
DWORD WINAPI WasapiProc(void* buffer, DWORD length, void* user);                     // WASAPI thread
DWORD WINAPI AsioProc(BOOL isInput, DWORD channel, void* buffer, DWORD length, void* user);  // ASIO thread
void WINAPI MidiInProc(DWORD device, double time, const BYTE* buffer, DWORD length, void* user);  // MIDI-in thread
