// Playback exports: thin entries over engine/playback.
#include "kestrune.h"

#include "api/export_guard.h"
#include "playback/compose.h"
#include "playback/instruments.h"
#include "playback/track_controls.h"
#include "playback/transport.h"

// Fonts, composes, transport and track controls are driven through guarded entries that forward to
// the playback code. Font queries write presets directly into the host's arrays through a
// reinterpreted pointer, so this assertion ties the two record sizes together. It does not compare
// field order, which has to be kept equal by hand.
static_assert(sizeof(KE_PresetInfo) == sizeof(PresetInfo), "the host's preset record");

KE_API uint32_t KE_CALL KE_GetFontInfo(const char* file, char* name, int32_t* melodic_count, KE_PresetInfo* melodic,
                                       int32_t* drum_count, KE_PresetInfo* drums) {
    // Null pointers are forwarded as they are, and no array capacity is passed with the two preset
    // lists.
    return ReadyExport("KE_GetFontInfo", KE_NOT_READY, 1u, [&] {
        return GetFontInfo(file, name, melodic_count, reinterpret_cast<PresetInfo*>(melodic), drum_count,
                           reinterpret_cast<PresetInfo*>(drums));
    });
}

KE_API uint32_t KE_CALL KE_SetDefaultFont(int32_t count, const char* paths) {
    // An exception returns 0x80004005 instead of the usual 1. Its top bit is set, so a host that
    // stores the status in a signed 32-bit integer sees -2147467259; a test for 1 would miss it.
    return ReadyExport("KE_SetDefaultFont", KE_NOT_READY, 0x80004005u, [&] { return SetDefaultFont(count, paths); });
}

KE_API uint32_t KE_CALL KE_LoadCompose(int32_t compose_id, const void* midi, int32_t length, int32_t instrument_id,
                                       const char* font_path) {
    return ReadyExport("KE_LoadCompose", KE_NOT_READY, 1u,
                       [&] { return LoadCompose(compose_id, midi, length, instrument_id, font_path); });
}

// The lambda supplies the 0 itself, so the host gets 0 whether the release finished or an
// exception ended it. Only the early call is distinguishable, by KE_NOT_READY.
KE_API uint32_t KE_CALL KE_FreeComposes(void) {
    return ReadyExport("KE_FreeComposes", KE_NOT_READY, 0u, [] {
        FreeComposes();
        return 0u;
    });
}

KE_API uint32_t KE_CALL KE_Play(KE_HWND window, double position, uint32_t flags) {
    // The flags reach PlaySong unmasked, so unknown bits are not filtered out at this boundary.
    return ReadyExport("KE_Play", KE_NOT_READY, 1u, [&] { return PlaySong(window, position, flags); });
}

KE_API uint32_t KE_CALL KE_Stop(void) {
    // An exception during the stop is logged but returned as 0.
    return ReadyExport("KE_Stop", KE_NOT_READY, 0u, [] { return StopSong(); });
}

KE_API uint32_t KE_CALL KE_SetTempo(int32_t tempo) {
    return ReadyExport("KE_SetTempo", KE_NOT_READY, 1u, [&] { return SetTempo(tempo); });
}

KE_API uint32_t KE_CALL KE_SetTimeSignature(int32_t meter_code) {
    return ReadyExport("KE_SetTimeSignature", KE_NOT_READY, 1u, [&] { return SetTimeSignature(meter_code); });
}

// The entry does not check that start_bar comes before end_bar or that the channel is in range;
// values arrive in SetTrackEvent exactly as given.
KE_API uint32_t KE_CALL KE_SetTrackEvent(int32_t event_type, int32_t start_bar, int32_t end_bar, int32_t channel,
                                         int32_t value, int32_t compose_id) {
    return ReadyExport("KE_SetTrackEvent", KE_NOT_READY, 1u,
                       [&] { return SetTrackEvent(event_type, start_bar, end_bar, channel, value, compose_id); });
}

KE_API uint32_t KE_CALL KE_SetMidiTrackParam(int32_t compose_id, int32_t channel, int32_t parameter, int32_t value) {
    return ReadyExport("KE_SetMidiTrackParam", KE_NOT_READY, 1u,
                       [&] { return SetMidiTrackParam(compose_id, channel, parameter, value); });
}

// Unlike the MIDI variant, which takes an integer value, this one takes a float, so fractions
// survive the call.
KE_API uint32_t KE_CALL KE_SetAudioTrackParam(int32_t track, int32_t parameter, float value) {
    return ReadyExport("KE_SetAudioTrackParam", KE_NOT_READY, 1u,
                       [&] { return SetAudioTrackParam(track, parameter, value); });
}
