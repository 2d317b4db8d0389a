// Inside the driver add-on: the frame clock every open driver keeps (read by
// BASS_ASIO_GetPosition), the virtual driver's configured latency, and its
// inputs: a loopback from the outputs (KESTRUNE_VIRTUAL_LOOPBACK=1) or a
// capture file (KESTRUNE_CAPTURE_WAV).
//
// Frames count from BASS_ASIO_Start; buffer k of B frames covers the driver
// frames [kB, (k+1)B) of every input and every output channel.  The
// virtual driver's ideal clock reaches driver frame t at start + t/(rate *
// speed), and it processes buffer k when its clock reaches (k+1)B.  With the
// latencies it reports, Lout = BASS_ASIO_GetLatency(FALSE) and Lin =
// BASS_ASIO_GetLatency(TRUE) (each its buffer plus the configured ms):
//   output frame o sounds at clock frame o + Lout;
//   input frame j holds what was at the input at clock frame j - Lin.
// So on the loopback input frame j carries output frame j - (Lout + Lin):
// the round trip is exactly Lout + Lin frames, on the frame count, whatever
// the thread's wake-ups.
#pragma once

#include "vindeck.h"

// Frame positions, called on the driver's thread around the callbacks of
// each buffer (JACK and virtual alike), and at Start and Stop on the host's.
void DriverClockStart();
void DriverBufferBegin(DWORD frames);
void DriverBufferEnd(DWORD frames);
void DriverClockStop();

// The virtual driver's latency in frames: its buffer plus the configured
// KESTRUNE_VIRTUAL_LATENCY_MS ("OUT" or "OUT,IN"; one figure serves both;
// values outside 0..10000 ms count as 0), at `rate`.
DWORD VirtualDriverLatency(bool input, DWORD buffer, double rate);

// What the virtual driver's inputs hear.  Start (host thread, before the
// clock thread runs) reads KESTRUNE_VIRTUAL_LOOPBACK and sizes the ring;
// `fed` marks the output channels that play (enabled or joined to a group):
// the inputs hear their mean, as one microphone hears every speaker.
// Without the loopback it loads KESTRUNE_CAPTURE_WAV (file I/O on the host's
// thread), which input frame j then plays from its frame j, looped; neither
// set: silence.  Hear fills the one input buffer that every virtual input
// reads; Played stores what the outputs played.  Neither allocates.
void VirtualLoopbackStart(double rate, DWORD buffer, const bool* fed, int outputs);
void VirtualLoopbackHear(float* input, QWORD first, DWORD frames);
void VirtualLoopbackPlayed(float* const* outputs, QWORD first, DWORD frames);

// Whether a driver is open (driver.cpp).
bool VindeckDriverOpen();
