// Live controls of the song: tempo, meter, per-channel volume and pan of a
// compose, volume and program ranges, audio track volume, pan and level, and
// the event sync that imposes them as the MIDI streams render.
#pragma once

#include "core/platform.h"

#include <cstdint>

// Every tempo from 1 up is stored; 0 and less are refused (result 1), so no
// division by the tempo ever sees 0.
constexpr int32_t kMinTempo = 1;

uint32_t SetTempo(int32_t tempo);
uint32_t SetTimeSignature(int32_t code);
uint32_t SetTrackEvent(int32_t type, int32_t startBar, int32_t endBar, int32_t channel, int32_t value, int32_t iStream);
uint32_t SetMidiTrackParam(int32_t iStream, int32_t channel, int32_t parameter, int32_t value);
uint32_t SetAudioTrackParam(int32_t track, int32_t parameter, float value);

// Returns every built track that is not playing to unbuilt (its segments
// were made for another tempo); the next user builds it again.
void UnbuildIdleTracks();
// The same, once, after a tempo change made while the song played.
void UnbuildStaleTracks();

// 60,000,000 / tempo: microseconds per quarter note, at least 1 (a tempo
// over 60,000,000 would give 0, which no MIDI stream can play); 0 for tempo 0.
DWORD TempoEventValue(uint32_t tempo);
// Sends an event to a compose: to its plug-in instrument when it has one,
// else to its MIDI stream.  False when the receiver refused it.
bool SendComposeEvent(DWORD stream, DWORD vstChannel, DWORD channel, DWORD event, DWORD value);

// Mix-time sync of MIDI event types 1-29, 60 and 62 on compose, demo and beat
// streams (user = the event type).  Mixing thread: allocates nothing, only
// deletes a consumed override node; never waits on the host for longer than a
// list edit.  It writes its log line for a handled or consumed volume range
// on this thread, as the engine's log of those events is part of its design.
void WINAPI OnMidiEventSync(DWORD sync, DWORD channel, DWORD data, void* user);

// Exclusive access to the override lists of every compose, between the host's
// list edits and the event sync.  Held only for pointer work, never across a
// call into the audio library.
void LockOverrides();
void UnlockOverrides();
