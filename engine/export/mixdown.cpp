#include "export/mixdown.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "export/export_state.h"
#include "export/mix_writer.h"
#include "export/track_melody_export.h"
#include "playback/compose.h"
#include "playback/device_link.h"
#include "playback/instruments.h"
#include "playback/transport.h"
#include "tracks/track_model.h"

#include <algorithm>
#include <vector>

namespace {

// Export mixers: 44,100 Hz stereo 16-bit decoding mixers that end when all
// their sources have ended.
constexpr DWORD kExportMixerFlags = BASS_STREAM_DECODE | BASS_MIXER_END;

void PostExport(UINT msg, WPARAM wparam) { PostMessageA(g.exportWindow, msg, wparam, 0); }

uint32_t NoCompose() {
    PostExport(0x505, 0);
    return 1;
}

// 0 and 0x505 with 0x80000000 + the core's error code when no mixer results.
DWORD CreateExportMixer(uint32_t* status) {
    const DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, kExportMixerFlags);
    if (!mixer) {
        *status = 0x80000000u + static_cast<uint32_t>(BASS_ErrorGetCode());
        PostExport(0x505, *status);
    }
    return mixer;
}

// Compose lengths are in the engine's sample format; the export mixer's
// bytes are 16-bit.
uint64_t To16BitBytes(uint64_t bytes) { return (SampleFormatFlag() & BASS_SAMPLE_FLOAT) ? bytes / 2 : bytes; }

// Takes a plug-in instrument's channel out of the output mixer into the
// export mixer.
void MoveVstChannelTo(DWORD mixer, const Compose* c) {
    if (!IsVstInstrument(c->instrument)) return;
    const DWORD channel = VstChannelOf(c->instrument);
    if (!channel) return;
    BASS_Mixer_ChannelRemove(channel);
    BASS_Mixer_StreamAddChannel(mixer, channel, BASS_MIXER_CHAN_BUFFER);
}

// For the export only: a compose rings out past its last event until its
// voices are silent (the writer stops at the tail), on a fresh synthesizer
// that renders on as many threads as the platform allows for offline work.
// Set before the rewind, whose reset and chase then start that synthesizer.
void SetExportRendering(DWORD stream) {
    BASS_ChannelSetAttribute(stream, BASS_ATTRIB_MIDI_DECAYEND, 1.0f);
    if (!BASS_ChannelSetAttribute(stream, BASS_ATTRIB_MIDI_JOBS, static_cast<float>(kp_render_jobs())))
        LogLine("Fresh synthesizer refused (%d): the export renders on the one it has\n", BASS_ErrorGetCode());
}

// Playback: one real-time thread a synthesizer, ending at the song's end.
void RestorePlaybackRendering() {
    for (Compose* c : g.composes) {
        if (!c || !c->stream) continue;
        BASS_ChannelSetAttribute(c->stream, BASS_ATTRIB_MIDI_JOBS, 1.0f);
        BASS_ChannelSetAttribute(c->stream, BASS_ATTRIB_MIDI_DECAYEND, 0.0f);
    }
}

// Every compose from tick 0 at the accompaniment volume; the longest length
// at the tempo it plays at.  While the song plays a compose is still in the
// output mixer: it is moved into the export mixer before it is rewound, or
// the device thread may pull the song's first blocks off it in between.
uint64_t AddComposes(DWORD mixer) {
    uint64_t longest = 0;
    for (Compose* c : g.composes) {
        if (!c || !c->stream) continue;
        BASS_Mixer_StreamAddChannel(mixer, c->stream, BASS_MIXER_CHAN_BUFFER);
        SetExportRendering(c->stream);
        PositionCompose(c->stream, 0);
        BASS_ChannelSetAttribute(c->stream, BASS_ATTRIB_VOL, AccompanimentVolume());
        MoveVstChannelTo(mixer, c);
        longest = std::max(longest, ComposeBytes(c->stream));
    }
    return longest;
}

void ReturnVstChannel(const Compose* c, DWORD fromMixer) {
    if (!IsVstInstrument(c->instrument)) return;
    const DWORD channel = VstChannelOf(c->instrument);
    if (!channel) return;
    if (IsBound(BK_ProcessEvent))
        for (DWORD ch = 0; ch < 16; ++ch) BK_ProcessEvent(channel, ch, MIDI_EVENT_NOTESOFF, 0);
    if (BASS_Mixer_ChannelGetMixer(channel) == fromMixer) BASS_Mixer_ChannelRemove(channel);
    if (OutputMixer()) BASS_Mixer_StreamAddChannel(OutputMixer(), channel, BASS_MIXER_CHAN_BUFFER);
}

void ReturnVstInstruments(DWORD mixer) {
    for (Compose* c : g.composes)
        if (c) ReturnVstChannel(c, mixer);
}

DWORD TimingStream() { return g.composes.empty() || !g.composes[0] ? 0 : g.composes[0]->stream; }

// Builds the track when needed and arms its segments on the timing stream
// from the song start; false for a track that has no stream to play.
bool PrepareTrack(int index) {
    AudioTrack* t = TrackAt(index);
    if (!t) return false;
    if (!t->stream) BuildTrackStream(index);
    if (!t->stream || !t->mixer) return false;
    BASS_Mixer_StreamAddChannel(t->mixer, t->stream, 0);
    ArmTrackSegments(index, 0, TimingStream());
    t->playChannel = t->mixer;
    return true;
}

void UnprepareTracks() {
    const DWORD timing = TimingStream();
    for (size_t i = 0; i < audioTracks.size(); ++i) {
        AudioTrack* t = audioTracks[i];
        if (!t || !t->playChannel) continue;
        BASS_Mixer_ChannelRemove(t->stream);
        BASS_Mixer_ChannelRemove(t->playChannel);
        DisarmTrackSegments(static_cast<int>(i), timing);
        t->playChannel = 0;
    }
}

}  // namespace

uint32_t ExportComposeMix(uint32_t format, const char* path) {
    if (g.composes.empty()) return NoCompose();
    uint32_t status = 1;
    const DWORD mixer = CreateExportMixer(&status);
    if (!mixer) return 1;
    const uint64_t length = To16BitBytes(AddComposes(mixer));
    const uint32_t r = WriteMixToFile(format, path, mixer, length, true);
    RestorePlaybackRendering();
    ReturnVstInstruments(mixer);
    BASS_StreamFree(mixer);
    return r;
}

uint32_t ExportFullMix(uint32_t format, const char* path) {
    // Without a compose there is no song clock for the tracks: report it as
    // the accompaniment export does, so that the host is not left waiting.
    if (g.composes.empty()) return NoCompose();
    uint32_t status = 1;
    const DWORD mixer = CreateExportMixer(&status);
    if (!mixer) return status;
    uint64_t length = AddComposes(mixer);
    const size_t n = audioTracks.size();
    if (n >= 2) {
        for (size_t i = 1; i < n; ++i) PrepareTrack(static_cast<int>(i));
    } else if (n == 1) {
        PrepareTrack(0);
    }
    length = To16BitBytes(length);
    gExport.exportMixer.store(mixer, std::memory_order_release);
    const uint32_t r = WriteMixToFile(format, path, mixer, length, true);
    RestorePlaybackRendering();
    UnprepareTracks();
    ReturnVstInstruments(mixer);
    BASS_StreamFree(mixer);
    gExport.exportMixer.store(0, std::memory_order_release);
    return r;
}

uint32_t ExportTrackMelodyMidi(int32_t track, uint32_t option, const char* path) {
    return ExportTrackMelody(track, option, path);
}

uint32_t ExportTrackMix(int32_t track, uint32_t format, const char* path) {
    if ((format & 0xFF) == 0) return ExportTrackMelodyMidi(track, (format >> 8) & 0xFF, path);
    // The tracks are timed by the first compose: without one nothing could
    // place them.
    if (g.composes.empty() || !TimingStream()) return NoCompose();

    std::vector<int> chosen;
    if (track == -1) {
        for (size_t i = 1; i < audioTracks.size(); ++i) chosen.push_back(static_cast<int>(i));
    } else if (track >= 0 && static_cast<size_t>(track) < audioTracks.size()) {
        chosen.push_back(track);
    }
    bool any = false;
    for (int i : chosen) {
        AudioTrack* t = TrackAt(i);
        if (t && !t->stream) BuildTrackStream(i);
        any = any || (t && t->stream);
    }
    if (!any) {
        PostExport(0x507, 0);
        return 0;
    }
    uint32_t status = 1;
    const DWORD mixer = CreateExportMixer(&status);
    if (!mixer) return status;
    for (int i : chosen) PrepareTrack(i);

    // The accompaniment only keeps time here: silent, and a plug-in
    // instrument's channel taken off the output so it sounds nowhere.
    Compose* first = g.composes[0];
    const DWORD timing = first->stream;
    // Out of the output mixer first, as the composes of a mix are.
    BASS_Mixer_StreamAddChannel(mixer, timing, BASS_MIXER_CHAN_BUFFER);
    PositionCompose(timing, 0);
    BASS_ChannelSetAttribute(timing, BASS_ATTRIB_VOL, 0.0f);
    DWORD vstChannel = IsVstInstrument(first->instrument) ? VstChannelOf(first->instrument) : 0;
    if (vstChannel) BASS_Mixer_ChannelRemove(vstChannel);
    const uint64_t length = To16BitBytes(ComposeBytes(timing));

    gExport.exportMixer.store(mixer, std::memory_order_release);
    const uint32_t r = WriteMixToFile(format & 0xFF, path, mixer, length, true);
    BASS_ChannelSetAttribute(timing, BASS_ATTRIB_VOL, AccompanimentVolume());
    UnprepareTracks();
    if (vstChannel && OutputMixer()) BASS_Mixer_StreamAddChannel(OutputMixer(), vstChannel, BASS_MIXER_CHAN_BUFFER);
    BASS_StreamFree(mixer);
    gExport.exportMixer.store(0, std::memory_order_release);
    return r;
}

uint32_t SaveExport(uint32_t kind, const char* path, uint32_t format) {
    switch (kind & 0xFF00) {
        case 0x400:
            return ExportTrackMix(static_cast<int32_t>(kind & 0xFF) - 1, format, path);
        case 0x200:
            return ExportComposeMix(format, path);
        default:
            return ExportFullMix(format, path);
    }
}
