// Composes: standard MIDI files handed over as memory images, each loaded into
// a decoding MIDI stream that sounds through an instrument of the registry.
// The compose list keeps the longest compose (in ticks) first: the transport
// takes it as the clock of the song.
#pragma once

#include "core/platform.h"

#include <cstdint>

struct InstrumentEntry;

constexpr int kMidiChannels = 16;

// One range of bars over which a channel's volume or program is imposed.
struct EventOverride {
    uint32_t startTick = 0;
    uint32_t endTick = 0;
    int8_t channel = 0;
    int8_t value = 0;
    EventOverride* next = nullptr;
};

struct Compose {
    DWORD stream = 0;  // 0 = released
    int32_t composeId = 0;
    InstrumentEntry* instrument = nullptr;
    int8_t channelTrack[kMidiChannels];   // file track that sets the channel's volume, -1 = none
    int8_t channelVolume[kMidiChannels];  // percent
    int8_t channelPan[kMidiChannels];     // offset from the file's pan
    EventOverride* volumeOverrides = nullptr;
    EventOverride* programOverrides = nullptr;

    Compose();
};

// The one demo (loaded by the demo player); released by the project reset.
extern Compose demoCompose;

// Stops the song, loads the image and joins the compose list; 0, 1, or
// EFBIG for a song longer than KE_MAX_RENDER_SECONDS at the engine's tempo.
uint32_t LoadCompose(int32_t composeId, const void* data, int32_t length, int32_t instrumentId, const char* fontPath);
// Releases every compose, last first, and empties the list.
void FreeComposes();
void ReleaseCompose(Compose* compose);
void MapComposeChannels(Compose* compose);
Compose* FindComposeById(int32_t composeId);
// Safe on the mixing thread: reads the list, changes nothing.
Compose* FindComposeByStream(DWORD stream);
// The mix-time event syncs of a compose-like stream: event types 1-29 and 60
// through OnMidiEventSync, and with imposeTempo the tempo (62) too, so that
// the engine's tempo replaces the file's.
void SetMidiEventSyncs(DWORD stream, bool imposeTempo);
// Deletes every node of an override list.
void FreeOverrideList(EventOverride** head);

// A compose plays on the engine's time line: its tempo syncs replace the
// file's tempos by the engine's as they play.  Seeks a compose stream to
// `tick` and imposes the engine's tempo at once, so that every byte figure
// read from the stream afterwards (its position, its length) is the one it
// plays at, not its file's tempo map.  Every path that turns a compose's
// ticks into audio bytes positions it through here first.
void PositionCompose(DWORD stream, uint32_t tick);
// The stream's length in its own output bytes on the time line it plays at
// (position it first); 0 when unknown.
uint64_t ComposeBytes(DWORD stream);
