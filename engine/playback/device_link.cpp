#include "playback/device_link.h"

#include "playback/transport_links.h"

#include "halvor.h"

DWORD OutputMixer() { return links.outputMixer; }
DWORD SampleFormatFlag() { return links.sampleFormatFlag; }
float AccompanimentVolume() { return links.accompanimentVolume; }
DWORD MidiInputSynthStream() { return links.midiInputSynthStream; }
DWORD OutputFrameBytes() { return (SampleFormatFlag() & BASS_SAMPLE_FLOAT) ? 8u : 4u; }
