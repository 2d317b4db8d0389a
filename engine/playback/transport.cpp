/*
 * Starts and stops playback by moving streams in and out of the output mixer, with the first
 * compose's stream as the clock for the audio tracks. PlaySong stops whatever ran before,
 * positions the streams, arms each track's first pending segment and adds the composes to the
 * mixer. From there OnSegmentSync carries the tracks on: a start sync arms the segment's end, and
 * an end sync arms or joins the next segment. StopSong undoes this in a fixed order, because
 * removing the syncs needs the clock stream and dropping outdated tracks needs them marked idle.
 * The beat stream has its own path and does not count as a playing song.
 */
#include "playback/transport.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "export/export_state.h"
#include "playback/beat_templates.h"
#include "playback/compose.h"
#include "playback/device_link.h"
#include "playback/instruments.h"
#include "playback/track_controls.h"
#include "playback/transport_links.h"
#include "tracks/fx_slot.h"
#include "tracks/track_model.h"

#include <algorithm>
#include <cmath>
#include <vector>

TransportLinks links;

namespace {

// Two segments closer than this (output bytes) play as one: the track stays
// in the mixer across the gap.
constexpr uint32_t kSegmentJoinGap = 1999;

// Converting a double outside the integer's range is undefined, so NaN becomes 0 and the rest is
// clamped before the cast. The low 32 bits are kept: 2.9 gives 2 and -1.0 gives 4294967295.
uint32_t LowBits(double value) {
    if (!(value == value)) return 0;
    value = std::clamp(value, -9.2e18, 9.2e18);
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

// A failed query counts as not mono, so offsets are then used without halving.
bool IsMonoStream(DWORD stream) {
    BASS_CHANNELINFO info{};
    return BASS_ChannelGetInfo(stream, &info) && info.chans == 1;
}

// The sync keeps a raw pointer to the segment, so a track's segments must be disarmed before their
// list is freed.
DWORD SetSegmentSync(DWORD syncStream, uint32_t position, PlaySegment* segment) {
    return BASS_ChannelSetSync(syncStream, BASS_SYNC_POS | BASS_SYNC_ONETIME, position, OnSegmentSync, segment);
}

// Taking a MIDI stream out of the mixer does not end notes that a plug-in already holds, so they
// are released on each of the 16 channels. A vstChannel of 0 means there is no plug-in and nothing
// to do.
void NotesOff(DWORD vstChannel) {
    if (!vstChannel || !IsBound(BK_ProcessEvent)) return;
    for (DWORD c = 0; c < 16; ++c) BK_ProcessEvent(vstChannel, c, MIDI_EVENT_NOTESOFF, 0);
}

// The start's bytes on the time line the song stream plays at.
uint32_t SongStartBytes(DWORD songStream, uint32_t startTick) {
    // The position is set in ticks and read back in bytes, so the segment positions are compared
    // with the stream's own count instead of a separate calculation.
    PositionCompose(songStream, startTick);
    return static_cast<uint32_t>(BASS_ChannelGetPosition(songStream, BASS_POS_BYTE));
}

// Restores the channel settings of a compose that starts in the middle.
void SendChannelSettings(Compose* compose, uint32_t startTick) {
    const DWORD vst = VstChannelOf(compose->instrument);
    std::vector<BASS_MIDI_EVENT> events;
    for (int c = 0; c < kMidiChannels; ++c) {
        const int track = compose->channelTrack[c];
        if (track < 0) continue;
        const auto channel = static_cast<DWORD>(c);
        if (compose->channelVolume[c] != 100) {
            // Reads the volume the stream holds after positioning and after ApplyOverridesAt, so a
            // range value in force is scaled as well: 90 at 50 percent is sent as 45. Calling this
            // before the overrides would let them replace the scaled value.
            DWORD v = BASS_MIDI_StreamGetEvent(compose->stream, channel, MIDI_EVENT_VOLUME);
            SendComposeEvent(compose->stream, vst, channel, MIDI_EVENT_VOLUME,
                             static_cast<DWORD>(v * compose->channelVolume[c] / 100.0));
        }
        if (compose->channelPan[c] != 0) {
            DWORD count = BASS_MIDI_StreamGetEvents(compose->stream, track, MIDI_EVENT_PAN, nullptr);
            // The stored offset is used only where the file leaves the channel centred, that is,
            // when its last pan event up to the start is 64 or there is none. With 64 at tick 0
            // and 20 at tick 960, a start at tick 1000 keeps the file's 20.
            bool centred = true;
            if (count && count != 0xFFFFFFFFu) {
                events.resize(count);
                count = BASS_MIDI_StreamGetEvents(compose->stream, track, MIDI_EVENT_PAN, events.data());
                for (DWORD i = 0; i < count && i < events.size() && events[i].tick <= startTick; ++i)
                    centred = events[i].param == 64;
            }
            if (centred)
                SendComposeEvent(compose->stream, vst, channel, MIDI_EVENT_PAN,
                                 static_cast<DWORD>(std::clamp(compose->channelPan[c] + 64, 0, 127)));
        }
    }
}

void StartComposes(uint32_t startTick) {
    LogLine("composes file num=%d\n", static_cast<int>(g.composes.size()));
    int started = 0;
    for (Compose* compose : g.composes) {
        const auto length = static_cast<uint32_t>(BASS_ChannelGetLength(compose->stream, BASS_POS_MIDI_TICK));
        const DWORD vst = VstChannelOf(compose->instrument);
        // With a plug-in instrument the sound comes from the plug-in's channel, so the volume is
        // set there. This also happens for composes too short to be started.
        BASS_ChannelSetAttribute(vst ? vst : compose->stream, BASS_ATTRIB_VOL, AccompanimentVolume());
        if (length <= startTick) continue;
        // Also from tick 0: a file whose first tempo comes later (or never)
        // plays at the engine's tempo from its start, as the tracks do.
        PositionCompose(compose->stream, startTick);
        // At tick 0 the file's opening events are still ahead and will pass through the event
        // sync. A start further in skips them, so ranges and channel settings have to be sent by
        // hand, in this order.
        if (startTick != 0) {
            ApplyOverridesAt(startTick, compose);
            SendChannelSettings(compose, startTick);
        }
        if (!BASS_Mixer_StreamAddChannel(OutputMixer(), compose->stream, BASS_MIXER_CHAN_BUFFER)) {
            LogLine("Mixer AddChannel error=%d\n", BASS_ErrorGetCode());
        } else {
            // Has to follow the add, since it places the instrument behind the streams that are in
            // the mixer at that moment.
            MixInstrumentLast(compose->instrument);
            ++started;
        }
    }
    if (started == 0) LogLine("KE_Play: tick %u is past the end of every compose\n", startTick);
}

// Plays one track alone. The song stream still runs in the output mixer because the segment syncs
// hang on its position, but it is muted.
uint32_t PlaySingleTrack(int index, double bars, uint32_t startTick, DWORD songStream) {
    AudioTrack* t = audioTracks[static_cast<size_t>(index)];
    const DWORD source = t->renderChannel ? t->renderChannel : t->mixer;
    uint32_t startBytes = 0;
    if (bars > 0)
        startBytes = SongStartBytes(songStream, startTick);
    else
        PositionCompose(songStream, 0);
    DWORD target = source;
    // With a pitch shift effect the render channel is a tempo stream wrapped around another
    // channel. The track's stream has to feed that inner channel, while the tempo stream is what
    // reaches the output.
    if (t->renderChannel && t->renderFx && t->renderFx->type == kPitchShiftFxType && IsBound(BASS_FX_TempoGetSource))
        target = BASS_FX_TempoGetSource(source);
    BASS_Mixer_StreamAddChannel(target, t->stream, 0);
    ArmTrackSegments(index, startBytes, songStream);
    // Must be set before the song stream enters the output mixer, because OnSegmentSync adds
    // playChannel there as soon as a start sync fires.
    t->playChannel = source;
    BASS_ChannelSetAttribute(songStream, BASS_ATTRIB_VOL, 0);
    BASS_Mixer_StreamAddChannel(OutputMixer(), songStream, BASS_MIXER_CHAN_BUFFER);
    return 0;
}


void StopTracks(DWORD syncStream) {
    for (size_t i = 0; i < audioTracks.size(); ++i) {
        AudioTrack* t = audioTracks[i];
        if (!t->playChannel) continue;
        BASS_Mixer_ChannelRemove(t->stream);
        BASS_Mixer_ChannelRemove(t->playChannel);
        // Done while syncStream is still known and before playChannel is cleared, since an idle
        // track may have its segments freed.
        DisarmTrackSegments(static_cast<int>(i), syncStream);
        BASS_ChannelSetPosition(t->playChannel, 0, BASS_POS_BYTE);
        t->playChannel = 0;
    }
}

}  // namespace

// Prepares the tracks from first to last, both included, without making them audible: each stream
// goes into its own track mixer, and OnSegmentSync later brings that mixer into the output.
void StartTracksAt(size_t first, size_t last, double bars, uint32_t startTick, DWORD songStream) {
    bool any = false;
    for (size_t i = first; i <= last && i < audioTracks.size(); ++i) {
        // Missing tracks are built in a pass of their own, before the start position is taken. If
        // none has a stream, the song stream is not moved.
        if (!audioTracks[i]->stream) BuildTrackStream(static_cast<int>(i));
        any = any || audioTracks[i]->stream;
    }
    if (!any) return;
    uint32_t startBytes = 0;
    // With a song stream the start is read from its own byte position; without one it is
    // calculated from the bars. Zero, negative and NaN positions start the tracks at byte 0.
    if (bars > 0) startBytes = songStream ? SongStartBytes(songStream, startTick) : BarsToOutputBytes(bars);
    for (size_t i = first; i <= last && i < audioTracks.size(); ++i) {
        AudioTrack* t = audioTracks[i];
        if (!t->stream || !t->mixer) continue;
        BASS_Mixer_StreamAddChannel(t->mixer, t->stream, 0);
        ArmTrackSegments(static_cast<int>(i), startBytes, songStream);
        t->playChannel = t->mixer;
    }
}

// Starts the song at a position in bars and gives 0, or an error code when the beat stream cannot
// be made or the single track cannot play. The flags choose between the beat alone, one track
// alone, or tracks together with composes.
uint32_t PlaySong(HWND window, double bars, uint32_t flags) {
    g.playWindow = window;
    StopSong();
    const DWORD songStream =
        (flags & (kPlayComposes | kPlaySingleTrack)) && !g.composes.empty() ? g.composes.front()->stream : 0;
    // With 1000 ticks per bar, 2.5 bars give tick 2500, and -1 bar wraps to 4294966296.
    const uint32_t startTick = LowBits(bars * g.ticksPerBar);
    // Kept as the song has always done: a negative position, read as an
    // unsigned tick, lies past every compose.
    if (bars < 0 || !(bars == bars)) LogLine("KE_Play: position %.3f bars is before the song start\n", bars);

    // Returns before songPlaying is set, which is why StopSong frees the beat stream ahead of its
    // own test for a running song.
    if (flags & kPlayBeatOnly) {
        uint32_t r = CreateBeatStream(false);
        if (g.beatStream) BASS_Mixer_StreamAddChannel(OutputMixer(), g.beatStream, BASS_MIXER_CHAN_BUFFER);
        return r;
    }
    if (flags & kPlaySingleTrack) {
        // The low byte of the flags is read as a signed track index: 0x03 is track 3, while 0xFF
        // is -1 and is refused.
        const int index = static_cast<int8_t>(flags & 0xFF);
        if (index < 0 || !songStream || static_cast<size_t>(index) >= audioTracks.size()) {
            LogLine("KE_Play: track %d cannot play alone (%s)\n", index, songStream ? "no such track" : "no compose");
            return 1;
        }
        PlaySingleTrack(index, bars, startTick, songStream);
    } else {
        // Tracks are armed before StartComposes puts the clock stream into the mixer, so a segment
        // at the very start has its sync in place. The test for an empty list keeps size() - 1
        // from wrapping; with a single track the range 1 to 0 is empty and nothing is started.
        if (!audioTracks.empty()) {
            if (flags & kPlayOtherTracks)
                StartTracksAt(1, audioTracks.size() - 1, bars, startTick, songStream);
            else if (flags & kPlayVocalTrack)
                StartTracksAt(0, 0, bars, startTick, songStream);
        }
        if ((flags & kPlayComposes) && !g.composes.empty()) StartComposes(startTick);
    }
    g.songSyncStream = songStream;
    g.songPlaying = 1;
    return 0;
}

// May be called at any time: with no song and no take running it only frees a beat stream and
// gives 0. Otherwise the result is that of endTake when a take was running, else 0.
uint32_t StopSong() {
    if (g.beatStream) {
        ReleaseStream(g.beatStream);
        g.beatStream = 0;
    }
    const bool takeRunning = links.freeRecording || links.accompaniedRecording || links.recordTest;
    if (!takeRunning && !g.songPlaying) return 0;
    LogLine("Stop called\n");
    g.songPlaying = 0;
    if (demoCompose.stream) {
        BASS_Mixer_ChannelRemove(demoCompose.stream);
        NotesOff(VstChannelOf(demoCompose.instrument));
        BASS_ChannelSetPosition(demoCompose.stream, 0, BASS_POS_BYTE);
    }
    if (g.songSyncStream) {
        for (Compose* compose : g.composes) {
            // The stream leaves the mixer first, so it can send no further notes to the plug-in
            // after the notes-off. The rewind comes last.
            BASS_Mixer_ChannelRemove(compose->stream);
            NotesOff(VstChannelOf(compose->instrument));
            BASS_ChannelSetPosition(compose->stream, 0, BASS_POS_BYTE);
        }
        if (links.punchInSync && BASS_ChannelRemoveSync(g.songSyncStream, links.punchInSync)) links.punchInSync = 0;
        // A punch-out still pending means that it has not run, so the recorded track's gain is set
        // here from its volume and level. This has to happen before StopTracks, which clears the
        // playChannel it uses.
        if (links.punchOutSync && BASS_ChannelRemoveSync(g.songSyncStream, links.punchOutSync)) {
            links.punchOutSync = 0;
            if (AudioTrack* t = TrackAt(links.recordingTrack); t && t->playChannel)
                BASS_ChannelSetAttribute(t->playChannel, BASS_ATTRIB_VOL, t->volume * std::pow(10.0f, t->levelExponent));
        }
    }
    // Also without a song stream: tracks prepared for a song without composes
    // sit in their own mixers and must leave them.
    StopTracks(g.songSyncStream);
    // Cleared only now, because StopTracks needs the handle to remove the segment syncs from it.
    g.songSyncStream = 0;
    UnbuildStaleTracks();
    uint32_t r = 0;
    if (takeRunning) {
        // Read before the flags are reset, as endTake needs to know which kind of take it closes.
        // The flags are down before that call, so a StopSong made from inside it finds nothing
        // running and returns 0.
        const bool accompanied = links.accompaniedRecording.load() != 0;
        links.recordTest.store(0);
        links.freeRecording.store(0);
        links.accompaniedRecording.store(0);
        if (links.endTake) r = links.endTake(accompanied);
    }
    BASS_ChannelSetPosition(OutputMixer(), 0, BASS_POS_BYTE);
    return r;
}

// Makes a looping beat and, if one exists already, lets the new stream take over from it. The
// standard click is used on request; otherwise a stored prebeat comes first, then the drum pattern
// unless speakerFlag is set. When creation fails the library's error code is returned and the old
// beat stays in place.
uint32_t CreateBeatStream(bool standard) {
    BeatTemplate image = ClickTemplate(g.meterCode);
    if (!standard) {
        if (g.prebeatData && g.prebeatSize)
            image = {g.prebeatData, g.prebeatSize};
        else if (!g.speakerFlag)
            image = DrumTemplate(g.meterCode);
    }
    BASS_SetDevice(0);
    DWORD s = BASS_MIDI_StreamCreateFile(TRUE, image.data, 0, image.size,
                                         BASS_STREAM_DECODE | BASS_MIDI_NOCROP | BASS_SAMPLE_LOOP, 0);
    if (!s) return static_cast<uint32_t>(BASS_ErrorGetCode());
    BASS_MIDI_StreamLoadSamples(s);
    // Lets the event sync answer the template's own tempo events with the engine's tempo, also
    // each time the loop comes round.
    BASS_ChannelSetSync(s, BASS_SYNC_MIXTIME | BASS_SYNC_MIDI_EVENT, MIDI_EVENT_TEMPO, OnMidiEventSync,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(MIDI_EVENT_TEMPO)));
    float volume = 1.0f;
    if (DWORD b = g.beatStream) {
        BASS_ChannelGetAttribute(b, BASS_ATTRIB_VOL, &volume);
        // The new stream enters the mixer here only if the old one was in it. When there was no
        // old stream the caller adds it, as PlaySong does.
        if (BASS_Mixer_ChannelGetMixer(b)) {
            const auto p = static_cast<uint32_t>(BASS_ChannelGetPosition(b, BASS_POS_MIDI_TICK));
            if (p != 0) {
                // The place is carried over in ticks, which stay musical positions whatever the
                // tempo. The engine's tempo is sent after the seek so that it has the last word
                // over the file's tempo at that tick.
                BASS_ChannelSetPosition(s, p, BASS_POS_MIDI_TICK);
                if (g.tempo) BASS_MIDI_StreamEvent(s, 0, MIDI_EVENT_TEMPO, TempoEventValue(g.tempo));
                LogLine("Set beat pos: %d\n", static_cast<int>(p));
            }
            BASS_Mixer_StreamAddChannel(OutputMixer(), s, 0);
        }
        // The old stream is freed only after its volume and position have been read and the new
        // one has taken its place in the mixer.
        ReleaseStream(b);
    }
    BASS_ChannelSetAttribute(s, BASS_ATTRIB_VOL, volume);
    g.beatStream = s;
    AttachToInstrument(kDefaultInstrumentId, s);
    return 0;
}

// Arms only the first segment that has not ended at startBytes; OnSegmentSync arms the later ones
// in turn, so the list must be in time order. Gives true only without a sync stream, when the
// track's stream has been moved into a running segment and can be played at once.
bool ArmTrackSegments(int track, uint32_t startBytes, DWORD syncStream) {
    AudioTrack* t = TrackAt(track);
    if (!t) return false;
    // Segment times count stereo output bytes, while a mono stream has half as many bytes for the
    // same time.
    const bool mono = IsMonoStream(t->stream);
    for (PlaySegment* s = t->segments; s; s = s->next) {
        if (s->dwOn > startBytes) {
            if (syncStream) s->startSync = SetSegmentSync(syncStream, s->dwOn, s);
            return false;
        }
        // The start lies inside this segment. With a sync stream the sync is set at the start
        // itself, and OnSegmentSync treats the distance from dwOn as lateness, which seeks into
        // the middle of the segment.
        if (s->dwOff > startBytes) {
            if (syncStream) {
                s->startSync = SetSegmentSync(syncStream, startBytes, s);  // fires at once
                return false;
            }
            // For a segment from 1000 to 5000 and a start at 3000 the offset is 2000, or 1000 in a
            // mono stream.
            uint32_t offset = startBytes - s->dwOn;
            BASS_ChannelSetPosition(t->stream, s->sourcePos + (mono ? offset / 2 : offset), BASS_POS_BYTE);
            return true;
        }
    }
    return false;
}

// syncStream must be the stream the syncs were set on. After this no sync points to the track's
// segments, so their list may be freed.
void DisarmTrackSegments(int track, DWORD syncStream) {
    AudioTrack* t = TrackAt(track);
    if (!t) return;
    for (PlaySegment* s = t->segments; s; s = s->next) {
        if (s->startSync) BASS_ChannelRemoveSync(syncStream, s->startSync);
        if (s->endSync) BASS_ChannelRemoveSync(syncStream, s->endSync);
        s->startSync = s->endSync = 0;
    }
}

// Serves both ends of a segment and tells them apart by comparing the handle with startSync. A
// track that has gone in the meantime ends the chain without arming anything.
void WINAPI OnSegmentSync(DWORD sync, DWORD channel, DWORD /*data*/, void* user) {
    auto* segment = static_cast<PlaySegment*>(user);
    const auto now = static_cast<uint32_t>(BASS_ChannelGetPosition(channel, BASS_POS_BYTE));
    BASS_ChannelRemoveSync(channel, sync);
    AudioTrack* t = TrackAt(static_cast<int>(segment->track));
    if (!t) return;
    if (sync == segment->startSync) {
        segment->startSync = 0;
        // The lateness of the sync, converted to stream bytes also when small.
        const uint32_t late = now - segment->dwOn;
        // A sync that arrives late skips what should have sounded already, which keeps the track
        // in step with the song: dwOn 1000 and now 3000 move the source on by 2000 bytes, or by
        // 1000 when mono.
        const uint32_t position = segment->sourcePos + (IsMonoStream(t->stream) ? late / 2 : late);
        LogLine("song play: dwOn=%d, pos=%d, now=%d\n", static_cast<int>(segment->dwOn), static_cast<int>(position),
                static_cast<int>(now));
        BASS_ChannelSetPosition(t->stream, position, BASS_POS_BYTE);
        // During an export the track joins the export mixer instead of the output mixer.
        const DWORD mixer = gExport.exportFlag.load(std::memory_order_acquire)
                                ? gExport.exportMixer.load(std::memory_order_acquire)
                                : OutputMixer();
        BASS_Mixer_StreamAddChannel(mixer, t->playChannel, 0);
        // The end is armed only once the segment has started, so a track needs just one pending
        // sync at a time.
        segment->endSync = SetSegmentSync(channel, segment->dwOff, segment);
        return;
    }
    if (sync == segment->endSync) segment->endSync = 0;
    PlaySegment* n = segment->next;
    // With an end at 50000 and the next start at 51000 the gap is 1000, so the stream jumps
    // straight to the next segment's source and stays in the mixer. That segment gets only an end
    // sync, as its start has just been handled.
    if (n && n->dwOn - segment->dwOff <= kSegmentJoinGap) {
        LogLine("song continue: dwOn=%d, pos=%d, now=%d\n", static_cast<int>(n->dwOn), static_cast<int>(n->sourcePos),
                static_cast<int>(now));
        BASS_ChannelSetPosition(t->stream, n->sourcePos, BASS_POS_BYTE);
        n->endSync = SetSegmentSync(channel, n->dwOff, n);
        return;
    }
    LogLine("song stop: dwOff=%d, now=%d\n", static_cast<int>(segment->dwOff), static_cast<int>(now));
    // The track leaves the mixer until the next segment's start sync brings it back. Its
    // playChannel stays set, also after the last segment, so StopTracks still rewinds and disarms
    // it.
    BASS_Mixer_ChannelRemove(t->playChannel);
    if (n) n->startSync = SetSegmentSync(channel, n->dwOn, n);
}

// Sends the range values in force at a tick to the compose's MIDI stream, in list order, so of two
// matching ranges on a channel the later one remains. The lists are read without LockOverrides, so
// call this while the stream is out of the mixer, as StartComposes does.
void ApplyOverridesAt(uint32_t tick, Compose* compose) {
    for (EventOverride** list : {&compose->volumeOverrides, &compose->programOverrides}) {
        const DWORD event = list == &compose->volumeOverrides ? MIDI_EVENT_VOLUME : MIDI_EVENT_PROGRAM;
        for (EventOverride* n = *list; n; n = n->next) {
            // Both bounds are exclusive: a range from 2000 to 3999 applies to starts from tick
            // 2001 to 3998.
            if (!(n->startTick < tick && tick < n->endTick)) continue;
            if (!BASS_MIDI_StreamEvent(compose->stream, static_cast<DWORD>(n->channel), event, static_cast<DWORD>(n->value)))
                LogLine("Set midi channel volume error : %d\n", BASS_ErrorGetCode());
        }
    }
}
