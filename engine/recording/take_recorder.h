// Take recording: arming a take into a track (KE_AudioRecord), the capture
// callback that converts and writes it, the punch syncs, and the take stop
// that KE_Stop runs.  Thread of each function as marked.
#pragma once

#include "core/platform.h"

#include <cstdint>

// Bit of KE_AudioRecord's flags: the beat stream plays at volume 0 (and a free
// take builds none).
constexpr uint32_t kRecordMuteBeat = 0x100;

// KE_AudioRecord (host thread).  0 armed; 1 track out of range; 23 no input;
// the capture's error code; the recognition start's code.
uint32_t AudioRecord(HWND window, int32_t track, double startBar, double recordStartBar, double recordEndBar,
                     uint32_t flags);
// Opens the capture for a take (host thread).  0 or an error code; on an
// error everything it opened is released again.
uint32_t StartTake(bool buildBeat, bool countIn, bool accompanied);

// The capture callback (capture thread).  Does file I/O once per second of
// take audio: the take file is opened, appended, its sizes patched and closed
// per batch, so that it is a valid WAV file of everything written so far even
// when the process dies.  Allocates nothing; logs the take's latency once.
BOOL WINAPI RecordProc(DWORD handle, const void* buffer, DWORD length, void* user);
// Writes the take buffer's converted audio to the take file (capture thread
// during a take, host thread at the stop).  True when a batch was written.
bool FlushTakeBuffer();

// Sync callbacks (mixing thread).
void WINAPI OnPunchSync(DWORD sync, DWORD channel, DWORD data, void* user);
void WINAPI OnSongEnd(DWORD sync, DWORD channel, DWORD data, void* user);

// The take stop, called by KE_Stop after it cleared the take flags (host
// thread): stops the capture, frees the take's streams, flushes the take and
// merges it into its track; posts 0x509.  Returns the merge's result.
uint32_t EndTake(bool accompanied);

void WaitTakeSemaphore();
void SignalTakeSemaphore();
void CloseTakeSemaphore();
// The recognition worker's start (melody/recognition.h): 0 or the code of a
// thread that could not be made.
uint32_t StartRecognition();
