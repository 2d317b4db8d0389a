// A track's effect chain on its decoding mixer, and its render slot: a
// separate decoding mixer with one effect (or a tempo stream that shifts
// pitch) through which the track is auditioned and rendered.  Host thread
// only; every change to a channel's effects is made under that channel's
// lock, so the mixing thread sees a chain either before or after it.
#pragma once

#include "core/platform.h"
#include "tracks/track_model.h"

#include <cstddef>
#include <cstdint>

constexpr int kBuiltinFxCount = 9;  // indices 0..8 of the effect type table are usable

// Floats of the host's array that a built-in effect takes, by index.
int BuiltinFxFloatCount(int index);

// Applies built-in effect `index` to `channel` (creating it at priority 0 on
// the first call with parameters) or removes it (null parameters).  `count`
// below the index's float count copies only that many floats (the rest keep
// their values); count <= 0 takes the full count.  0, or 1 on an engine error.
uint32_t ApplyBuiltinFx(DWORD channel, uint32_t* handle, int index, const float* params, int count = 0);
// The priority for an effect inserted at position p (-1 = the end), making
// room by re-spacing neighbours when needed; -1 when no room can be made.
int32_t ChainPriorityAt(AudioTrack* t, int p);
// Moves element i's priority toward its upper (or lower) neighbour, first
// re-spacing that neighbour if they are adjacent.  False without room.
bool RespaceChainFx(AudioTrack* t, int i, bool upward);
// Takes element i off the mixer and out of the chain (out of range: nothing).
void RemoveChainFx(AudioTrack* t, int i);

// The settings file of a plug-in in the workspace: "%s%08lX" with the
// workspace directory and the plug-in's unique identifier (hex only, so the
// name stays inside the workspace).
void PluginSettingsPath(char* out, size_t size, uint32_t uniqueId);

// The exported calls.
uint32_t AudioAddFx(int32_t track, int32_t type, const void* plugin, int32_t option, uint8_t toRender);
uint32_t AudioSetFxParam(int32_t track, int32_t position, const float* values, int32_t count);
int32_t AudioGetFxParam(int32_t track, int32_t position, float* values, int32_t capacity);
uint32_t AudioMoveFx(int32_t track, int32_t from, int32_t to);
uint32_t AudioFx(int32_t track, int32_t type, const void* params);
uint32_t AudioFxProcess(int32_t track, double startBars, double endBars, HWND window);
