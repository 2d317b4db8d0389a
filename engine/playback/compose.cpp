/*
 * Turns MIDI images into decoding streams, keeps them in g.composes and takes them down again.
 * LoadCompose stops the song, creates the stream, sets it to the engine's tempo to measure it,
 * adds the event syncs, binds an instrument and only then lists the compose, so a failed load
 * leaves the list as it was. ReleaseCompose undoes the stream, the instrument link and the
 * override lists; the Compose object itself belongs to its caller.
 */
#include "playback/compose.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "kestrune.h"
#include "playback/device_link.h"
#include "playback/instruments.h"
#include "playback/track_controls.h"
#include "playback/transport.h"

#include <cerrno>
#include <cstring>
#include <vector>

Compose demoCompose;

Compose::Compose() {
    // memset fills bytes, which gives the intended values only because these arrays are int8_t; a
    // wider element type would need a loop.
    std::memset(channelTrack, -1, sizeof channelTrack);
    std::memset(channelVolume, 100, sizeof channelVolume);
    std::memset(channelPan, 0, sizeof channelPan);
}

namespace {

// File tracks looked at by the channel map.
constexpr int kMappedTracks = 17;

QWORD LengthInTicks(DWORD stream) { return BASS_ChannelGetLength(stream, BASS_POS_MIDI_TICK); }

}  // namespace

void SetMidiEventSyncs(DWORD stream, bool imposeTempo) {
    // Every type goes to the same callback, so the type number is passed as the user pointer to
    // tell the events apart.
    auto set = [stream](DWORD type) {
        BASS_ChannelSetSync(stream, BASS_SYNC_MIXTIME | BASS_SYNC_MIDI_EVENT, type, OnMidiEventSync,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(type)));
    };
    for (DWORD type = 1; type <= 29; ++type) set(type);
    set(60);
    if (imposeTempo) set(MIDI_EVENT_TEMPO);
}

void FreeOverrideList(EventOverride** head) {
    while (*head) {
        // The link is read before the node is deleted. The head ends up null, so a second call
        // does nothing.
        EventOverride* next = (*head)->next;
        delete *head;
        *head = next;
    }
}

void PositionCompose(DWORD stream, uint32_t tick) {
    if (!stream) return;
    // The seek comes first: a tempo imposed before it could be replaced by the file's own tempo at
    // the new position.
    BASS_ChannelSetPosition(stream, tick, BASS_POS_MIDI_TICK);
    // A tempo the MIDI run-time refuses (0 for an extreme engine tempo)
    // leaves the stream on its own map: the figures read from it stay its own.
    if (const DWORD value = TempoEventValue(g.tempo)) BASS_MIDI_StreamEvent(stream, 0, MIDI_EVENT_TEMPO, value);
}

uint64_t ComposeBytes(DWORD stream) {
    // BASS reports failure as -1, which as an unsigned length would be enormous; callers get 0
    // instead.
    const QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    return length == static_cast<QWORD>(-1) ? 0 : length;
}

void ReleaseCompose(Compose* compose) {
    // Ranges can be set on a compose without a stream (the demo before it is
    // loaded): they go too, so that no node outlives its compose.
    LockOverrides();
    // Under the lock the lists are only unhooked. The nodes are deleted after it is released, when
    // a thread that takes the lock can no longer reach them, and the lock is held briefly.
    EventOverride* volumes = compose->volumeOverrides;
    EventOverride* programs = compose->programOverrides;
    compose->volumeOverrides = compose->programOverrides = nullptr;
    UnlockOverrides();
    FreeOverrideList(&volumes);
    FreeOverrideList(&programs);
    // A zero stream means already released, so calling this again is harmless.
    if (!compose->stream) return;
    ReleaseStream(compose->stream);
    compose->stream = 0;
    compose->instrument = nullptr;
}

// Maps a channel to the first file track whose first volume event is on it. If tracks 1 and 3 both
// start with channel 0, channelTrack[0] is 1. Later volume events of a track on other channels are
// not looked at.
void MapComposeChannels(Compose* compose) {
    std::vector<BASS_MIDI_EVENT> events;
    for (int track = 0; track < kMappedTracks; ++track) {
        // Without a buffer the call only counts the events, which gives the size for the second
        // call.
        DWORD count = BASS_MIDI_StreamGetEvents(compose->stream, track, MIDI_EVENT_VOLUME, nullptr);
        if (count == 0 || count == static_cast<DWORD>(-1)) continue;
        events.resize(count);
        if (BASS_MIDI_StreamGetEvents(compose->stream, track, MIDI_EVENT_VOLUME, events.data()) == 0) continue;
        DWORD channel = events[0].chan;
        if (channel >= kMidiChannels) continue;  // never index past the 16 channels
        if (compose->channelTrack[channel] == -1) compose->channelTrack[channel] = static_cast<int8_t>(track);
    }
}

Compose* FindComposeById(int32_t composeId) {
    for (Compose* c : g.composes)
        if (c->composeId == composeId) return c;
    return nullptr;
}

Compose* FindComposeByStream(DWORD stream) {
    for (Compose* c : g.composes)
        if (c->stream == stream) return c;
    return nullptr;
}

uint32_t LoadCompose(int32_t composeId, const void* data, int32_t length, int32_t instrumentId, const char* fontPath) {
    StopSong();
    // A negative length would turn into a huge one in the unsigned cast below.
    if (length < 0) length = 0;
    if (!data || length == 0) {
        LogLine("KE_LoadCompose: no MIDI data (compose %d)\n", composeId);
        return 1;
    }
    char path[kFontPathSlot];
    if (fontPath) {
        size_t n = std::strlen(fontPath);
        // The path needs room for its terminator too, so a length equal to the slot size is
        // already refused.
        if (n >= sizeof path) {
            LogLine("KE_LoadCompose: soundfont path of %u characters does not fit in %d bytes\n",
                    static_cast<unsigned>(n), kFontPathSlot);
            return 1;
        }
        std::memcpy(path, fontPath, n + 1);
    }
    // Device 0 is BASS's "no sound" device, which is enough for a stream that is only decoded.
    BASS_SetDevice(0);
    DWORD stream = BASS_MIDI_StreamCreateFile(TRUE, data, 0, static_cast<QWORD>(length),
                                              BASS_STREAM_DECODE | BASS_MIDI_NOCROP | SampleFormatFlag(), 0);
    if (!stream) {
        LogLine("MIDI_StreamCreateFile error = %d", BASS_ErrorGetCode());
        return 1;
    }
    // A few bytes of MIDI with one huge gap would play or export for hours:
    // refused here, by the length the song plays at (the engine's tempo),
    // before it joins the composes.
    PositionCompose(stream, 0);
    if (const double seconds = BASS_ChannelBytes2Seconds(stream, ComposeBytes(stream)); seconds > KE_MAX_RENDER_SECONDS) {
        LogLine("KE_LoadCompose: a song of %.0f s at tempo %d refused: longer than %u s (compose %d)\n", seconds,
                static_cast<int>(g.tempo.load()), KE_MAX_RENDER_SECONDS, composeId);
        BASS_StreamFree(stream);
        return EFBIG;
    }
    SetMidiEventSyncs(stream, true);
    InstrumentEntry* instrument =
        fontPath ? FindOrCreateInstrument(instrumentId, 1, path) : FindOrCreateInstrument(instrumentId, 0, nullptr);
    if (!instrument) {
        LogLine("KE_LoadCompose: instrument %d %s\n", instrumentId,
                fontPath ? "could not be loaded" : "is not loaded and no soundfont was given");
        // No instrument lists the stream yet, so it is freed directly rather than through
        // ReleaseStream.
        BASS_StreamFree(stream);
        return 1;
    }
    AttachStream(instrument, stream);
    auto* compose = new Compose;
    compose->stream = stream;
    compose->composeId = composeId;
    compose->instrument = instrument;
    MapComposeChannels(compose);
    // Only the front is kept in order. Loading 3000, 5000 and 4000 ticks gives 5000, 3000, 4000. A
    // compose of equal length goes to the back, so the current clock stays.
    if (!g.composes.empty() && LengthInTicks(g.composes.front()->stream) < LengthInTicks(stream))
        g.composes.insert(g.composes.begin(), compose);
    else
        g.composes.push_back(compose);
    return 0;
}

void FreeComposes() {
    while (!g.composes.empty()) {
        Compose* compose = g.composes.back();
        // The stream leaves its instrument's list before the object goes.
        ReleaseCompose(compose);
        delete compose;
        g.composes.pop_back();
    }
}
