// Entry points of halvor that are not built yet: each fails with the
// library's "not available" result so that callers see a clear error.
#include "halvor.h"
#include "halvor_internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Answers a range of exported device, stream, recording, channel and effect calls with one fixed
// failure. Each body stores the error code for the calling thread, then returns its return type's
// empty value: FALSE, 0, 0.0 or a null pointer. Arguments are not read, so no handle is looked up,
// no pointer is followed and no callback is kept or run. The calls share nothing but that error
// code and work in any order.
extern "C" KP_EXPORT BOOL WINAPI BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO * info) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_GetInfo(BASS_INFO * info) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// HSTREAM{} is 0, which the handle table never gives out because slot 0 stays unused, so a caller
// can test the result against 0.
extern "C" KP_EXPORT HSTREAM WINAPI BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC * proc, void* user) { halvor_set_error(BASS_ERROR_NOTAVAIL); return HSTREAM{}; }
extern "C" KP_EXPORT HSTREAM WINAPI BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags) { halvor_set_error(BASS_ERROR_NOTAVAIL); return HSTREAM{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_StreamFree(HSTREAM handle) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// Nothing is taken from the buffer. The result is 0, not (DWORD)-1, so a caller that compares only
// with -1 does not notice the failure.
extern "C" KP_EXPORT DWORD WINAPI BASS_StreamPutData(HSTREAM handle, const void* buffer, DWORD length) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_RecordInit(int device) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_RecordFree(void) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT DWORD WINAPI BASS_RecordGetDevice(void) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_RecordGetDeviceInfo(DWORD device, BASS_DEVICEINFO * info) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_RecordGetInfo(BASS_RECORDINFO * info) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// The float behind volume is not written; it keeps whatever the caller had in it.
extern "C" KP_EXPORT DWORD WINAPI BASS_RecordGetInput(int input, float* volume) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_RecordSetInput(int input, DWORD flags, float volume) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// The result is a null pointer rather than an empty string, so it must be tested before it is used
// as text.
extern "C" KP_EXPORT const char* WINAPI BASS_RecordGetInputName(int input) { halvor_set_error(BASS_ERROR_NOTAVAIL); return nullptr; }
extern "C" KP_EXPORT HRECORD WINAPI BASS_RecordStart(DWORD freq, DWORD chans, DWORD flags, RECORDPROC * proc, void* user) { halvor_set_error(BASS_ERROR_NOTAVAIL); return HRECORD{}; }
// double{} is 0.0, which is also the time of byte 0; the error code tells the two apart.
extern "C" KP_EXPORT double WINAPI BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos) { halvor_set_error(BASS_ERROR_NOTAVAIL); return double{}; }
extern "C" KP_EXPORT QWORD WINAPI BASS_ChannelSeconds2Bytes(DWORD handle, double pos) { halvor_set_error(BASS_ERROR_NOTAVAIL); return QWORD{}; }
// The result 0 looks like a channel with no flags set, even when the call only asks for them with
// a mask of 0.
extern "C" KP_EXPORT DWORD WINAPI BASS_ChannelFlags(DWORD handle, DWORD flags, DWORD mask) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// The buffer is left as it was. A result of 0 here comes with BASS_ERROR_NOTAVAIL, whereas a
// refused real-time thread gets 0 bytes with BASS_ERROR_BUSY and tries again.
extern "C" KP_EXPORT DWORD WINAPI BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO * info) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT QWORD WINAPI BASS_ChannelGetLength(DWORD handle, DWORD mode) { halvor_set_error(BASS_ERROR_NOTAVAIL); return QWORD{}; }
extern "C" KP_EXPORT DWORD WINAPI BASS_ChannelGetLevel(DWORD handle) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
// QWORD{} is 0, the same number as a position at the very start, and not the (QWORD)-1 that marks
// an unknown position elsewhere.
extern "C" KP_EXPORT QWORD WINAPI BASS_ChannelGetPosition(DWORD handle, DWORD mode) { halvor_set_error(BASS_ERROR_NOTAVAIL); return QWORD{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// 0 is the value of BASS_ACTIVE_STOPPED, so a loop that waits for a channel to stop ends at once.
extern "C" KP_EXPORT DWORD WINAPI BASS_ChannelIsActive(DWORD handle) { halvor_set_error(BASS_ERROR_NOTAVAIL); return DWORD{}; }
// No lock is taken for either value of lock, so a failed TRUE call needs no matching FALSE call.
extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelLock(DWORD handle, BOOL lock) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelPause(DWORD handle) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelPlay(DWORD handle, BOOL restart) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelStop(DWORD handle) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT HFX WINAPI BASS_ChannelSetFX(DWORD handle, DWORD type, int priority) { halvor_set_error(BASS_ERROR_NOTAVAIL); return HFX{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelRemoveFX(DWORD handle, HFX fx) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// proc is not stored, so the callback never runs and whatever user points to need not be kept
// alive for it.
extern "C" KP_EXPORT HSYNC WINAPI BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC * proc, void* user) { halvor_set_error(BASS_ERROR_NOTAVAIL); return HSYNC{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelRemoveSync(DWORD handle, HSYNC sync) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_FXSetParameters(HFX handle, const void* params) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
// The record behind params is not filled in; read it only after a TRUE result.
extern "C" KP_EXPORT BOOL WINAPI BASS_FXGetParameters(HFX handle, void* params) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
extern "C" KP_EXPORT BOOL WINAPI BASS_FXSetPriority(HFX handle, int priority) { halvor_set_error(BASS_ERROR_NOTAVAIL); return BOOL{}; }
