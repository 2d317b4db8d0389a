/*
 * Changes tempo, meter, channel settings, value ranges and audio track levels while the song may
 * be sounding. The host-side functions store the new value in shared state first and then, when
 * the affected stream is playing, push it there as an event or attribute. OnMidiEventSync covers
 * the rest: as a file's own events come up, it replaces or scales them from the same stored
 * values. The range lists are edited on both sides, so those edits sit between LockOverrides and
 * UnlockOverrides. A tempo change also outdates the built audio tracks, which are dropped at once
 * or, while the song plays, when it stops.
 */
#include "playback/track_controls.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "core/workspace.h"
#include "playback/compose.h"
#include "playback/demo.h"
#include "playback/instruments.h"
#include "tracks/track_model.h"
#include "vst/vst_host.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <vector>

namespace {

std::atomic_flag overrideLock = ATOMIC_FLAG_INIT;

// GBK texts of the event log lines.
constexpr const char* kVolumeLabel = "\xD2\xF4\xC1\xBF";       // volume
constexpr const char* kInstrumentLabel = "\xC0\xD6\xC6\xF7";   // instrument
// The figures are, in order, the current tick, the start tick of the range, the channel and the
// volume value.
constexpr const char* kSyncDeleteLine = "\xCA\xC2\xBC\xFE\xCD\xAC\xB2\xBD" "(%s)" "\xA3\xBA" "%d Delete %d bar - %d chan - %d\n";
constexpr const char* kSyncHandleLine = "\xCA\xC2\xBC\xFE\xCD\xAC\xB2\xBD" "(%s)" "\xA3\xBA" "%d Handle %d bar - %d chan - %d\n";

// A negative id selects the demo compose; any other id is looked up. An unknown id is logged and
// gives null, which the callers turn into result 1 before touching any state.
Compose* ComposeFor(int32_t iStream) {
    Compose* compose = iStream < 0 ? &demoCompose : FindComposeById(iStream);
    if (!compose) LogLine("Warning: SetTrackEvent iStream(%d) invalid\n", iStream);
    return compose;
}

// A zero handle counts as not playing, and so does a paused or stalled stream, because only the
// playing state matches.
bool IsPlaying(DWORD stream) { return stream && BASS_ChannelIsActive(stream) == BASS_ACTIVE_PLAYING; }

// Turns a signed offset into a MIDI pan value with 64 as the centre: -64 gives 0, 0 gives 64, and
// 100 is cut to 127.
int PanValue(int offset) { return std::clamp(offset + 64, 0, 127); }

// Must run after each change of tempo or meter, because all three values are derived from them.
// With 4 beats and tempo 120 a bar lasts 4 * 60 / 120 = 2 seconds, and the minimum length is 120 *
// 0.16 + 0.5 = 19.7, stored as 19. A tempo of 0 gives 0 seconds instead of a division by zero.
void UpdateSongTiming() {
    g.ticksPerBar = static_cast<uint32_t>(kTicksPerQuarter * g.beatsPerBar);
    g.secondsPerBar = g.tempo ? g.beatsPerBar * 60.0 / g.tempo : 0.0;
    g.minimumLength = static_cast<uint32_t>(g.tempo * 0.16 + 0.5);
}

// Set when the tempo changed while tracks were playing: their segments are
// stale once the song stops.
bool tracksStale = false;

}  // namespace

// Track segments are output bytes at the tempo they were built with; a track
// that is not playing is returned to unbuilt so that the next user builds it
// at the new tempo.
void UnbuildIdleTracks() {
    char path[kPathSize];
    for (size_t i = 0; i < audioTracks.size(); ++i) {
        AudioTrack* t = audioTracks[i];
        // A set playChannel means that the track's stream and segments are in use and that syncs
        // may hold pointers to the segments, so such a track is left alone.
        if (!t->stream || t->playChannel) continue;
        BASS_StreamFree(t->stream);
        t->stream = 0;
        FreeSegmentList(&t->segments);
        // The path is derived from the track's position in audioTracks, so the index has to be the
        // track's current one.
        TrackFilePath(static_cast<int>(i), path);
        std::remove(path);
    }
}

// Call it once StopTracks has cleared each playChannel, as StopSong does. The flag is dropped
// before the pass, so a track still marked as playing would be skipped and not be picked up by a
// later call.
void UnbuildStaleTracks() {
    if (!tracksStale) return;
    tracksStale = false;
    UnbuildIdleTracks();
}

namespace {

bool SendToCompose(const Compose* compose, DWORD channel, DWORD event, DWORD value) {
    return SendComposeEvent(compose->stream, VstChannelOf(compose->instrument), channel, event, value);
}

// 100 percent returns the value untouched. Other results lose their fraction: 50 percent of 101 is
// 50.5 and gives 50.
DWORD ScaledVolume(int percent, DWORD value) {
    if (percent == 100) return value;
    return static_cast<DWORD>(percent / 100.0 * value);
}

}  // namespace

// Spins until the flag is free, so holders must be brief, and a thread that takes it twice waits
// forever. The acquire here pairs with the release in UnlockOverrides, which makes one side's list
// edits visible to the other.
void LockOverrides() {
    while (overrideLock.test_and_set(std::memory_order_acquire)) {
    }
}
void UnlockOverrides() { overrideLock.clear(std::memory_order_release); }

// The division drops the remainder: tempo 120 gives 500000 and tempo 130 gives 461538.
DWORD TempoEventValue(uint32_t tempo) { return tempo ? std::max<DWORD>(1, 60000000u / tempo) : 0; }

// There is no fallback from plug-in to stream: with a plug-in channel but BK_ProcessEvent not
// bound, the result is false and nothing is sent.
bool SendComposeEvent(DWORD stream, DWORD vstChannel, DWORD channel, DWORD event, DWORD value) {
    if (vstChannel) return IsBound(BK_ProcessEvent) && BK_ProcessEvent(vstChannel, channel, event, value);
    return BASS_MIDI_StreamEvent(stream, channel, event, value);
}

uint32_t SetTempo(int32_t tempo) {
    if (tempo < kMinTempo) {
        LogLine("KE_SetTempo: tempo %d is not positive, kept %u\n", tempo, g.tempo.load());
        return 1;
    }
    const auto t = static_cast<uint32_t>(tempo);
    // An unchanged tempo ends here, so built tracks are kept and no stream receives an event.
    if (t == g.tempo) return 0;
    g.tempo = t;
    UpdateSongTiming();
    // Playing tracks keep their old segments until the song stops; StopSong then calls
    // UnbuildStaleTracks. When nothing plays, the idle tracks can go right away.
    if (g.songPlaying)
        tracksStale = true;
    else
        UnbuildIdleTracks();
    SendHostTimeToPlugins();
    const DWORD value = TempoEventValue(t);
    // The beat stream is tested on its own, because PlaySong leaves songPlaying at 0 when only the
    // beat plays.
    if (g.beatStream && IsPlaying(g.beatStream)) BASS_MIDI_StreamEvent(g.beatStream, 0, MIDI_EVENT_TEMPO, value);
    if (g.songPlaying) {
        if (IsPlaying(demoCompose.stream)) BASS_MIDI_StreamEvent(demoCompose.stream, 0, MIDI_EVENT_TEMPO, value);
        for (Compose* c : g.composes)
            if (IsPlaying(c->stream)) BASS_MIDI_StreamEvent(c->stream, 0, MIDI_EVENT_TEMPO, value);
    }
    return 0;
}

uint32_t SetTimeSignature(int32_t code) {
    // The same code again gives 1 and keeps the prebeat and the timing as they are.
    if (code == g.meterCode) return 1;
    g.meterCode = code;
    // Codes 0, 1 and 2 give 4, 3 and 2 beats per bar; any other code gives 3.
    g.beatsPerBar = code == 0 ? 4 : code == 1 ? 3 : code == 2 ? 2 : 3;
    UpdateSongTiming();
    ClearPrebeat();  // it was made for the old meter
    SendHostTimeToPlugins();
    return 0;
}

// Stores a value for one channel over a range of bars, then sends it at once if the song is inside
// that range. The value limits match the int8_t it is stored in, and the refusals come before the
// semaphore is taken, so no early return leaves it held.
uint32_t SetTrackEvent(int32_t type, int32_t startBar, int32_t endBar, int32_t channel, int32_t value,
                       int32_t iStream) {
    Compose* compose = ComposeFor(iStream);
    if (!compose) return 1;
    if ((type != MIDI_EVENT_VOLUME && type != MIDI_EVENT_PROGRAM) || channel < 0 || channel >= kMidiChannels ||
        value < -128 || value > 127) {
        LogLine("KE_SetTrackEvent: type %d, channel %d or value %d not supported\n", type, channel, value);
        return 1;
    }
    WaitForSingleObject(g.trackEventSemaphore, INFINITE);
    // The end is the last tick before endBar. With 1000 ticks per bar, bars 2 to 4 give the range
    // 2000 to 3999.
    const uint32_t startTick = static_cast<uint32_t>(startBar) * g.ticksPerBar;
    const uint32_t endTick = static_cast<uint32_t>(endBar) * g.ticksPerBar - 1;
    EventOverride** list = type == MIDI_EVENT_VOLUME ? &compose->volumeOverrides : &compose->programOverrides;
    // Allocated before the list is locked: the event sync never waits on an allocation.
    auto* node = new EventOverride{startTick, endTick, static_cast<int8_t>(channel), static_cast<int8_t>(value), nullptr};
    bool used = true;
    LockOverrides();
    if (!*list) {
        // With an empty list a negative value has no range to act on, so nothing is stored.
        if (value >= 0)
            *list = node;
        else
            used = false;
    } else {
        // Walks by the address of each next pointer, so that putting a node at the head, in the
        // middle or at the end is the same single assignment.
        EventOverride** link = list;
        for (;;) {
            EventOverride* n = *link;
            if (!n) {
                *link = node;
                break;
            }
            // The new range starts at or after the last tick of this one, so its place is further
            // on: 4000 goes past 2000 to 3999.
            if (startTick >= n->endTick) {
                link = &n->next;
            } else if (endTick < n->startTick) {
                node->next = n;
                *link = node;
                break;
            } else if (startTick == n->startTick && channel == n->channel) {
                // Same start and same channel: the existing node takes the new end and value, so
                // setting a range again from the same bar adds no second node. Ranges that overlap
                // in another way are stepped over.
                n->endTick = endTick;
                n->value = static_cast<int8_t>(value);
                used = false;
                break;
            } else {
                link = &n->next;
            }
        }
    }
    UnlockOverrides();
    // The spare node is freed after the unlock, which keeps the heap call out of the time the
    // event sync may be spinning.
    if (!used) delete node;

    uint32_t result = 0;
    // The event sync acts only when the file brings an event, so a range laid around the current
    // position would stay unheard until then. Both bounds are exclusive here: for 2000 to 3999,
    // ticks 2001 to 3998 qualify.
    if (g.songPlaying && IsPlaying(compose->stream)) {
        auto p = static_cast<uint32_t>(BASS_ChannelGetPosition(compose->stream, BASS_POS_MIDI_TICK));
        if (startTick < p && p < endTick) {
            LogLine("%s change %d ticks - %d chan - %d\n", type == MIDI_EVENT_VOLUME ? kVolumeLabel : kInstrumentLabel,
                    static_cast<int>(p), channel, value);
            if (!BASS_MIDI_StreamEvent(compose->stream, static_cast<DWORD>(channel), static_cast<DWORD>(type),
                                       static_cast<DWORD>(value)))
                result = static_cast<uint32_t>(BASS_ErrorGetCode());
        }
    }
    ReleaseSemaphore(g.trackEventSemaphore, 1, nullptr);
    return result;
}

// Parameter 0 is a volume in percent of the file's own volume, parameter 1 a pan offset from the
// centre. The value is stored even when nothing plays; SendChannelSettings and the event sync read
// it later.
uint32_t SetMidiTrackParam(int32_t iStream, int32_t channel, int32_t parameter, int32_t value) {
    Compose* compose = ComposeFor(iStream);
    if (!compose) return 1;
    if (channel < 0 || channel >= kMidiChannels || (parameter != 0 && parameter != 1) || value < -128 || value > 127) {
        LogLine("KE_SetMidiTrackParam: channel %d, parameter %d or value %d not supported\n", channel, parameter, value);
        return 1;
    }
    int8_t& stored = parameter == 0 ? compose->channelVolume[channel] : compose->channelPan[channel];
    if (stored == value) return 0;
    stored = static_cast<int8_t>(value);
    if (!g.songPlaying || !IsPlaying(compose->stream)) return 0;
    auto p = static_cast<uint32_t>(BASS_ChannelGetPosition(compose->stream, BASS_POS_MIDI_TICK));
    const auto c = static_cast<DWORD>(channel);
    if (parameter == 1) {
        SendToCompose(compose, c, MIDI_EVENT_PAN, static_cast<DWORD>(PanValue(value)));
        return 0;
    }
    const int track = compose->channelTrack[channel];
    if (track < 0) return 0;
    // The percentage applies to the file's volume in force now, which is the last volume event at
    // or before the position. With 100 at tick 0 and 80 at tick 960, position 1000 and 50 percent
    // give 80 * 50 / 100 = 40. The loop stops at the first later event, so it relies on tick
    // order. For 0 and below the lookup is skipped and volume 0 is sent.
    DWORD base = 0;
    if (value > 0) {
        DWORD count = BASS_MIDI_StreamGetEvents(compose->stream, track, MIDI_EVENT_VOLUME, nullptr);
        // The first call only counts the events; 0xFFFFFFFF is the library's error value and must
        // not be used as a size.
        if (count && count != 0xFFFFFFFFu) {
            std::vector<BASS_MIDI_EVENT> events(count);
            count = BASS_MIDI_StreamGetEvents(compose->stream, track, MIDI_EVENT_VOLUME, events.data());
            for (DWORD i = 0; i < count && i < events.size() && events[i].tick <= p; ++i) base = events[i].param;
        }
    }
    SendToCompose(compose, c, MIDI_EVENT_VOLUME, static_cast<DWORD>(base * value / 100.0));
    return 0;
}

uint32_t SetAudioTrackParam(int32_t track, int32_t parameter, float value) {
    AudioTrack* t = TrackAt(track);
    if (!t || parameter < 0 || parameter > 2) return 1;
    float* field = parameter == 0 ? &t->volume : parameter == 1 ? &t->pan : &t->levelExponent;
    if (*field == value) return 0;
    *field = value;
    // Without a mixer the value is only stored. Volume and level act together as one gain, volume
    // times ten to the exponent, so a change of either sends the product: 0.5 with exponent -1
    // gives 0.05.
    if (t->mixer) {
        if (parameter == 1)
            BASS_ChannelSetAttribute(t->mixer, BASS_ATTRIB_PAN, value);
        else
            BASS_ChannelSetAttribute(t->mixer, BASS_ATTRIB_VOL, t->volume * std::pow(10.0f, t->levelExponent));
    }
    return 0;
}

void WINAPI OnMidiEventSync(DWORD /*sync*/, DWORD channel, DWORD data, void* user) {
    const auto type = static_cast<DWORD>(reinterpret_cast<uintptr_t>(user));
    // The low word holds the event's value and the high word its channel: 0x00030064 is value 100
    // on channel 3.
    const DWORD v = data & 0xFFFF;
    const DWORD c = data >> 16;
    // The test for 0 keeps an unloaded demo, whose stream handle is 0, from matching.
    const bool isDemo = channel != 0 && channel == demoCompose.stream;
    // Each forced value is read once: KE_ChangeDemoParam may change it meanwhile.
    const int32_t forcedProgram = isDemo ? g.demoProgram.load(std::memory_order_relaxed) : -1;
    if (type == MIDI_EVENT_PROGRAM && forcedProgram >= 0) {
        if (v != static_cast<DWORD>(forcedProgram))
            SendToCompose(&demoCompose, c, MIDI_EVENT_PROGRAM, static_cast<DWORD>(forcedProgram));
        return;
    }
    // Handled before the compose lookup, because CreateBeatStream sets this sync on the beat
    // stream, which is kept outside the composes.
    if (type == MIDI_EVENT_TEMPO) {
        // The file's own tempo changes always give way to the engine's tempo.
        if (g.tempo) BASS_MIDI_StreamEvent(channel, 0, MIDI_EVENT_TEMPO, TempoEventValue(g.tempo));
        return;
    }
    Compose* compose = isDemo ? &demoCompose : FindComposeByStream(channel);
    if (!compose) return;
    const int32_t forcedChannel = isDemo ? g.demoChannel.load(std::memory_order_relaxed) : -1;
    const DWORD target = forcedChannel >= 0 ? static_cast<DWORD>(forcedChannel) : c;
    const DWORD vst = VstChannelOf(compose->instrument);
    // Channels past 15 (from a file or sync data) are never mapped: the event
    // passes as the file has it.
    if (type != MIDI_EVENT_VOLUME || target >= kMidiChannels || c >= kMidiChannels) {
        // Only a plug-in needs the event passed on; a MIDI stream plays its own file's events
        // itself.
        if (vst && IsBound(BK_ProcessEvent) && !BK_ProcessEvent(vst, target, type, v))
            LogLine("BK_ProcessEvent error = %d.\n", BASS_ErrorGetCode());
        return;
    }
    if (compose->volumeOverrides) {
        const auto p = static_cast<uint32_t>(BASS_ChannelGetPosition(channel, BASS_POS_MIDI_TICK));
        // Events are matched 48 ticks ahead of their position, so one placed slightly before a bar
        // line counts for the range that starts there: 2000 to 3999 takes events from tick 1952 to
        // 3950. The sum is 64 bits wide so that it cannot wrap.
        const uint64_t ahead = static_cast<uint64_t>(p) + 48;
        EventOverride* consumed = nullptr;
        // The node's values are copied under the lock, because a node still in the list may be
        // changed once the lock is released.
        uint32_t matchStart = 0;
        int matchValue = 0;
        bool matched = false;
        LockOverrides();
        for (EventOverride** link = &compose->volumeOverrides; *link; link = &(*link)->next) {
            EventOverride* n = *link;
            if (ahead < n->startTick) break;
            if (ahead < n->endTick && n->channel == static_cast<int8_t>(c)) {
                matched = true;
                matchStart = n->startTick;
                matchValue = n->value;
                if (n->value == static_cast<int>(v)) {
                    *link = n->next;  // the file has reached the override's value
                    consumed = n;
                }
                break;
            }
        }
        UnlockOverrides();
        if (consumed) {
            // The node was unlinked under the lock and is deleted outside it, so the lock covers
            // pointer work only.
            delete consumed;
            LogLine(kSyncDeleteLine, kVolumeLabel, static_cast<int>(p), static_cast<int>(matchStart),
                    static_cast<int>(c), static_cast<int>(v));
            return;
        }
        if (matched) {
            LogLine(kSyncHandleLine, kVolumeLabel, static_cast<int>(p), static_cast<int>(matchStart),
                    static_cast<int>(c), matchValue);
            if (matchValue < 0) return;  // a negative range value sends nothing
            // The range value replaces the file's value but still follows the channel's
            // percentage: 90 at 50 percent is sent as 45.
            SendToCompose(compose, c, MIDI_EVENT_VOLUME,
                          ScaledVolume(compose->channelVolume[c], static_cast<DWORD>(matchValue)));
            return;
        }
        // No range matches: scaled like any other volume event (below).
    }
    // Sent even at 100 percent, since a plug-in does not hear the file's events unless they are
    // forwarded.
    SendToCompose(compose, target, MIDI_EVENT_VOLUME, ScaledVolume(compose->channelVolume[target], v));
}
