// Record input control: the record test, the automatic input level, the
// monitor switch, the capture's channel count, the manual latency, the
// MIDI-input buffer, and the primitives that switch record inputs and set the
// input volume for every device kind.  Host thread unless marked.
#pragma once

#include "core/platform.h"

#include <cstdint>

// Automatic level thresholds on 16-bit peaks.
constexpr uint32_t kAutoLevelTooLoud = 31745;
constexpr uint32_t kAutoLevelTarget = 31744;
constexpr uint32_t kAutoLevelQuiet = 30719;
constexpr uint32_t kAutoLevelRaiseTarget = 30720;

// Switches a normal device's record inputs for a take (on) and restores them
// (off), setting the input volume.  Always 1.
int SelectRecordInput(int input, bool on);
// One switch change and one volume change (volume < 0: none) on the open
// input, with the master input as the fallback.  1 when the calls succeeded.
int SetInputSwitchAndVolume(int input, uint32_t switchFlags, float volume);
// Sets the input volume on the device of the open input, whatever its kind
// (host or capture thread).
void ApplyInputVolume(float v);
// Peak metering and the automatic level of one captured block of 16-bit
// samples (capture thread; posts 0x50A, never allocates).
void MeasureInput(const void* buffer, uint32_t length);
// Host side: sets the input volume the automatic level last asked for (the
// take writer's loop and the level reads call it), if any.
void ApplyRequestedInputVolume();
void SetRecordChannelCount(int32_t channels);
// Starts a normal capture with RecordProc in the record test's order of
// formats; 0 with *handle set, or an error code (capture freed).
uint32_t StartTestCapture(int32_t channels, DWORD* handle);

// The WASAPI input's way into RecordProc: a push stream at the endpoint's
// format and a converter to 44,100 Hz mono 16-bit.
void CreateWasapiInputPath();
uint32_t RecordTest(HWND window);
uint32_t SetRecordAutoAdjust(bool enable);
uint32_t SetRecordMonitor(bool enable);
uint32_t SetRecordChannels(int32_t channels);
uint32_t SetRecordBlank(int32_t milliseconds);
int32_t GetMidiInBuffer();
uint32_t SetMidiInBuffer(int32_t milliseconds);
