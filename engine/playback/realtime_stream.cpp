#include "playback/realtime_stream.h"

#include "core/module_state.h"
#include "core/runtime_api.h"
#include "playback/device_link.h"
#include "playback/instruments.h"

namespace {

constexpr DWORD kVelocity = 110;

}  // namespace

uint32_t CreateRealTimeStream(bool drums) {
    FreeRealTimeStream();
    BASS_SetDevice(0);  // every decoding stream lives on the no-sound device
    // Reverb and chorus off: a single note at once, dry, as the keyboard gives it.
    const DWORD stream = BASS_MIDI_StreamCreate(1, BASS_STREAM_DECODE | BASS_MIDI_NOFX | BASS_SAMPLE_MONO, 0);
    if (!stream) return 1;
    if (drums) BASS_MIDI_StreamEvent(stream, 0, MIDI_EVENT_DRUMS, 1);
    // No ramp: a note-on sounds from the first sample the mixer pulls.
    BASS_Mixer_StreamAddChannel(OutputMixer(), stream, BASS_MIXER_CHAN_NORAMPIN);
    // With no default fonts yet the stream keeps the synthesis library's own
    // defaults, which KE_SetDefaultFont sets for it later.
    AttachToInstrument(kDefaultInstrumentId, stream);
    g.realTimeMidiStream = stream;
    return 0;
}

void FreeRealTimeStream() {
    if (!g.realTimeMidiStream) return;
    ReleaseStream(g.realTimeMidiStream);
    g.realTimeMidiStream = 0;
}

// Without a stream the library refuses handle 0, which gives the 1.
uint32_t RealTimeNoteOn(uint8_t key) {
    return BASS_MIDI_StreamEvent(g.realTimeMidiStream, 0, MIDI_EVENT_NOTE, kVelocity << 8 | key) ? 0u : 1u;
}

uint32_t RealTimeNotesOff() {
    return BASS_MIDI_StreamEvent(g.realTimeMidiStream, 0, MIDI_EVENT_NOTESOFF, 0) ? 0u : 1u;
}
