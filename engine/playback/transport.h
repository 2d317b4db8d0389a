// The song transport: playing the composes and the audio tracks from a bar,
// stopping and rewinding, the beat stream, and the position syncs that keep
// each audio track in step with the first compose (the song's clock).
#pragma once

#include "core/platform.h"

#include <cstddef>
#include <cstdint>

struct Compose;

// KE_Play flags, tested in this order.
constexpr uint32_t kPlayBeatOnly = 0x10;
constexpr uint32_t kPlaySingleTrack = 0x800;
constexpr uint32_t kPlayComposes = 0x02;
constexpr uint32_t kPlayVocalTrack = 0x04;
constexpr uint32_t kPlayOtherTracks = 0x08;

uint32_t PlaySong(HWND window, double bars, uint32_t flags);
// KE_Stop: releases the beat stream, takes every song source out of the
// output mixer and rewinds it; ends a running take.
uint32_t StopSong();
// 0 or the audio library's error code.  standard: the click template of the
// meter; otherwise the prebeat data, else clicks with the speaker flag, else
// the drum template.  A running beat stream is replaced at its tick.
uint32_t CreateBeatStream(bool standard);
// Builds the streams of tracks first..last that have none and starts those
// with a stream in step with the song from `bars` (the song stream, if any,
// is positioned at `startTick`).
void StartTracksAt(size_t first, size_t last, double bars, uint32_t startTick, DWORD songStream);
// With a sync stream: arms the first segment sync at or after `startBytes`.
// Without one: positions the track stream at `startBytes` and returns true
// when that lies inside a segment.
bool ArmTrackSegments(int track, uint32_t startBytes, DWORD syncStream);
void DisarmTrackSegments(int track, DWORD syncStream);
// Position sync of the audio tracks; mixing thread.  Allocates nothing of its
// own (the mixer insertion and the next sync are the run-times' work) and logs
// each segment start and end, as the engine's log of the song has it.
void WINAPI OnSegmentSync(DWORD sync, DWORD channel, DWORD data, void* user);
// Sends the compose's override values whose range holds the tick.
void ApplyOverridesAt(uint32_t tick, Compose* compose);
