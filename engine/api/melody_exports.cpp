// Melody family: offline recognition of an audio file, melodies from MIDI
// files, and the host's queries of the recognised melody.
#include "api/export_guard.h"
#include "melody/analyser_interface.h"
#include "melody/melody_queries.h"
#include "melody/recognition.h"

// Two entries fill the melody, from audio or from a MIDI file, and the others query it. The
// loaders return unsigned status codes, while the info and note queries return signed values with
// -1 as their fallback.
KE_API uint32_t KE_CALL KE_LoadAudio(KE_HWND window, const char* path, int32_t reserved, int32_t meter_code, int32_t tempo) {
    (void)reserved;  // never read
    return ReadyExport("KE_LoadAudio", KE_NOT_READY, 1u,
                       [&] { return LoadAudio(static_cast<HWND>(window), path, meter_code, tempo); });
}

KE_API uint32_t KE_CALL KE_LoadMidiMelody(KE_HWND window, const char* path) {
    return ReadyExport("KE_LoadMidiMelody", KE_NOT_READY, 1u,
                       [&] { return LoadMidiMelody(static_cast<HWND>(window), path); });
}

// The buffer and its size are forwarded untested, so what a null buffer means is decided by
// AnalyserInfo.
KE_API int32_t KE_CALL KE_GetMelodyInfo(int32_t what, void* buffer, int32_t size) {
    // The cast turns a result with all bits set into -1, the value also used for an early call or
    // an exception.
    return ReadyExport("KE_GetMelodyInfo", -1, -1, [&] { return static_cast<int32_t>(AnalyserInfo(what, buffer, size)); });
}

KE_API uint32_t KE_CALL KE_GetMelodyBars(int32_t* first_bar, int32_t* last_bar) {
    // The bar numbers come back through the two pointers; the return value is only a status, and
    // neither pointer is written when the module is not ready.
    return ReadyExport("KE_GetMelodyBars", KE_NOT_READY, 1u, [&] { return GetMelodyBars(first_bar, last_bar); });
}

// No capacity is passed for the two arrays, so the callee cannot learn their length from this call
// and the host must make them large enough beforehand.
KE_API int32_t KE_CALL KE_GetMelodyNotes(uint8_t* pitches, uint16_t* durations, const int32_t* option) {
    return ReadyExport("KE_GetMelodyNotes", -1, -1,
                       [&] { return static_cast<int32_t>(AnalyserNotes(pitches, durations, option)); });
}
