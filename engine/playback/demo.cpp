/*
 * Plays a single MIDI file on its own and stores the prebeat data. LoadDemo puts the stream into
 * demoCompose, PlayDemo picks its instrument, seeks and adds it to the output mixer, and
 * ChangeDemoParam alters the forced program and channel in the shared state g. The demo has to be
 * loaded before it can play, and both calls stop the song first.
 */
#include "playback/demo.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "playback/compose.h"
#include "playback/device_link.h"
#include "playback/instruments.h"
#include "playback/transport.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kNoDemo = 0x80004005u;

// trunc(position x ticks per bar) as the seek's 32-bit tick.
uint32_t DemoTick(double position) {
    // Position 2.5 at 768 ticks per bar gives tick 1920.
    const double ticks = std::trunc(position * g.ticksPerBar);
    // Written as a negated test so that NaN, which fails every comparison, also gives 0 and never
    // reaches the cast.
    if (!(ticks >= 0)) return 0;
    return ticks >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
}

// Gives the demo the instrument `id`.  The demo leaves its old entry only
// once the new one exists: an entry whose stream list no longer holds the
// demo may be evicted while the demo still sounds through it.
void ChooseDemoInstrument(int id, const char* slot) {
    InstrumentEntry* old = demoCompose.instrument;
    if (old && old->instrumentId == id) return;
    // Without a path this is a lookup only: an instrument that is not registered is not created.
    InstrumentEntry* entry = slot ? FindOrCreateInstrument(id, 1, slot) : FindOrCreateInstrument(id, 0, nullptr);
    if (!entry) {
        LogLine("KE_PlayDemo: instrument %d is not loaded; the demo keeps its %s\n", id,
                old ? "instrument" : "default fonts");
        return;
    }
    DetachStream(old, demoCompose.stream);
    AttachStream(entry, demoCompose.stream);
    demoCompose.instrument = entry;
}

}  // namespace

// g owns the buffer, which comes from malloc and so must go back through free. With no prebeat the
// call does nothing.
void ClearPrebeat() {
    std::free(g.prebeatData);
    g.prebeatData = nullptr;
    g.prebeatSize = 0;
}

uint32_t LoadDemo(const void* data, int32_t length) {
    StopSong();
    // Also zeroes demoCompose.stream, so PlayDemo refuses to play if the load below fails.
    ReleaseCompose(&demoCompose);
    g.demoProgram = -1;
    g.demoChannel = -1;
    if (!data || length <= 0) return kNoDemo;
    BASS_SetDevice(0);
    const DWORD stream = BASS_MIDI_StreamCreateFile(TRUE, data, 0, static_cast<QWORD>(length),
                                                    BASS_STREAM_DECODE | BASS_MIDI_NOCROP, 0);
    if (!stream) return static_cast<uint32_t>(BASS_ErrorGetCode());
    demoCompose.stream = stream;
    // No tempo sync: the demo keeps its own file's tempo.
    SetMidiEventSyncs(stream, false);
    return 0;
}

uint32_t PlayDemo(HWND window, double position, int32_t channel, int32_t program, int32_t instrumentId,
                  const char* path) {
    g.playWindow = window;
    // Cleared here and set again only after the checks, so a refused call leaves no program or
    // channel forced.
    g.demoProgram = -1;
    g.demoChannel = -1;
    const int id = instrumentId >= 0 ? instrumentId : kDefaultInstrumentId;
    StopSong();
    if (!demoCompose.stream) return kNoDemo;
    char slot[kFontPathSlot];
    // A path given for the default instrument is ignored: its fonts change only through
    // SetDefaultFont.
    const bool withPath = path && id != kDefaultInstrumentId;
    if (withPath) {
        const size_t n = std::strlen(path);
        if (n >= sizeof slot) {
            LogLine("KE_PlayDemo: instrument path of %u characters does not fit in %d bytes\n",
                    static_cast<unsigned>(n), kFontPathSlot);
            return 1;
        }
        std::memcpy(slot, path, n + 1);
    }
    g.demoProgram = program;
    g.demoChannel = channel;
    ChooseDemoInstrument(id, withPath ? slot : nullptr);

    const DWORD stream = demoCompose.stream;
    if (position < 0) {
        BASS_ChannelFlags(stream, BASS_SAMPLE_LOOP, BASS_SAMPLE_LOOP);
    } else {
        BASS_ChannelSetPosition(stream, DemoTick(position), BASS_POS_MIDI_TICK);
        // The seek skips the file's program events before the position: the
        // forced program is set at once.
        if (position > 0 && g.demoProgram >= 0)
            for (DWORD c = 0; c < kMidiChannels; ++c)
                BASS_MIDI_StreamEvent(stream, c, MIDI_EVENT_PROGRAM, static_cast<DWORD>(g.demoProgram));
    }
    BASS_Mixer_StreamAddChannel(OutputMixer(), stream, BASS_MIXER_CHAN_BUFFER);
    // Has to follow the line above: it puts a plug-in's channel behind the demo stream just added
    // to the mixer. For a soundfont instrument it does nothing.
    MixInstrumentLast(demoCompose.instrument);
    g.songPlaying = 1;
    return 0;
}

// Negative values leave a setting alone, so this call can change a forced program or channel but
// not lift it; LoadDemo and PlayDemo reset both.
uint32_t ChangeDemoParam(int32_t channel, int32_t program) {
    if (!demoCompose.stream) return 1;
    if (program >= 0) g.demoProgram = program;
    if (channel >= 0) g.demoChannel = channel;
    return 1;
}

uint32_t LoadPrebeat(const void* data, int32_t length) {
    // The old prebeat goes first, so a failed allocation leaves none rather than the previous one.
    ClearPrebeat();
    if (!data || length <= 0) return 0;
    auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (!copy) {
        LogLine("KE_LoadPrebeat: no memory for %d bytes\n", length);
        return 0;
    }
    std::memcpy(copy, data, static_cast<size_t>(length));
    // Pointer and size are published only once the copy is complete.
    g.prebeatData = copy;
    g.prebeatSize = static_cast<uint32_t>(length);
    return 0;
}
