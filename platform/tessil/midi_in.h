// MIDI input devices.  Device 0 is a virtual input, always present: while
// started it plays the standard MIDI file named by KESTRUNE_MIDI_IN_FILE in
// real time, from its start at every BASS_MIDI_InStart, handing each channel
// message's raw bytes to the MIDIINPROC on the input's own thread with the
// time in seconds since the start.  Without the variable (or with a file that
// does not read) it starts and sends nothing.  Devices 1 and up are the
// machine's readable ALSA sequencer ports (none without /dev/snd/seq), in
// the order the sequencer lists them, looked up again when device 1 is
// asked for; each started one is connected to a port of our own and its
// events are handed over as raw bytes with the seconds since the start.
//
// Threads: the calls run on host threads; an input thread allocates nothing
// and does no file I/O (the file is read and turned into timed messages at
// BASS_MIDI_InStart).
#pragma once

#include "tessil.h"

namespace tessil {

bool MidiInInit(DWORD device, MIDIINPROC* proc, void* user, int* error);
bool MidiInFree(DWORD device, int* error);
bool MidiInStart(DWORD device, int* error);
bool MidiInStop(DWORD device, int* error);
bool MidiInGetDeviceInfo(DWORD device, BASS_MIDI_DEVICEINFO* info, int* error);

}  // namespace tessil
