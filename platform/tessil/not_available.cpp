// Entry points of tessil that are not built yet: each fails with the
// library's "not available" result so that callers see a clear error.
#include "tessil.h"
#include "halvor_internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Each function here records BASS_ERROR_NOTAVAIL through halvor_set_error and returns the
// value-initialised form of its type: a zero handle, FALSE, 0 or a null pointer. The arguments are
// never read, so a bad handle gets the same error as a good one, and output buffers stay as the
// caller left them. These are strong extern "C" definitions, so a working version of an entry
// point has to replace its line here, or the link fails on a duplicate symbol.
extern "C" KP_EXPORT HSOUNDFONT WINAPI BASS_MIDI_FontInit(const void* file, DWORD flags) { halvor_set_error(BASS_ERROR_NOTAVAIL); return HSOUNDFONT{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_MIDI_FontFree(HSOUNDFONT handle) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_MIDI_FontCompact(HSOUNDFONT handle) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// info is not written, so its fields mean nothing to the caller after the FALSE.
extern "C" KP_EXPORT BOOL WINAPI BASS_MIDI_FontGetInfo(HSOUNDFONT handle, BASS_MIDI_FONTINFO * info) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_MIDI_FontGetPresets(HSOUNDFONT handle, DWORD * presets) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// The result is a null pointer rather than an empty string, so it has to be tested before it is
// read as text.
extern "C" KP_EXPORT const char* WINAPI BASS_MIDI_FontGetPreset(HSOUNDFONT handle, int preset, int bank) { halvor_set_error(BASS_ERROR_NOTAVAIL); return nullptr; }
extern "C" KP_EXPORT HSTREAM WINAPI BASS_MIDI_StreamCreate(DWORD channels, DWORD flags, DWORD freq) { halvor_set_error(BASS_ERROR_NOTAVAIL); return HSTREAM{}; }
// Neither form of file, path or memory block as mem selects, is opened or read, so the caller's
// data is untouched.
extern "C" KP_EXPORT HSTREAM WINAPI BASS_MIDI_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags, DWORD freq) { halvor_set_error(BASS_ERROR_NOTAVAIL); return HSTREAM{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_MIDI_StreamEvent(HSTREAM handle, DWORD chan, DWORD event, DWORD param) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT DWORD WINAPI BASS_MIDI_StreamEvents(HSTREAM handle, DWORD mode, const void* events, DWORD length) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
extern "C" KP_EXPORT DWORD WINAPI BASS_MIDI_StreamGetEvent(HSTREAM handle, DWORD chan, DWORD event) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
// The 0 returned reads like an empty list; the error code tells the two apart.
extern "C" KP_EXPORT DWORD WINAPI BASS_MIDI_StreamGetEvents(HSTREAM handle, int track, DWORD filter, BASS_MIDI_EVENT * events) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_MIDI_StreamLoadSamples(HSTREAM handle) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_MIDI_StreamSetFonts(HSTREAM handle, const void* fonts, DWORD count) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// proc and user are not kept, so no callback follows from this call.
extern "C" KP_EXPORT BOOL WINAPI BASS_MIDI_InInit(DWORD device, MIDIINPROC * proc, void* user) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_MIDI_InFree(DWORD device) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_MIDI_InStart(DWORD device) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_MIDI_InStop(DWORD device) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_MIDI_InGetDeviceInfo(DWORD device, BASS_MIDI_DEVICEINFO * info) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
