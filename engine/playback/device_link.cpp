/*
 * Reads the device layer's shared state afresh on each call, so callers see a changed mixer,
 * format or volume.
 */
#include "playback/device_link.h"

#include "devices/device_state.h"

#include "halvor.h"

DWORD OutputMixer() { return gDevices.outputMixer; }
DWORD SampleFormatFlag() { return gDevices.sampleFormatFlag; }
float AccompanimentVolume() { return gDevices.accompanimentVolume; }
DWORD MidiInputSynthStream() { return gDevices.midiInputSynth; }
DWORD OutputFrameBytes() { return (SampleFormatFlag() & BASS_SAMPLE_FLOAT) ? 8u : 4u; }
