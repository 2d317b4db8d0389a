// Take recording: arming a take into a track (KE_AudioRecord), the capture
// callback that converts it for the take writer, the punch syncs, and the take stop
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

// The capture callback (capture thread).  Converts the block into the take
// ring, which the take writer (take_writer.h) appends to the take file; it
// allocates nothing, takes no lock and touches no file.  Logs the take's
// latency once, through the lock-free queue.
BOOL WINAPI RecordProc(DWORD handle, const void* buffer, DWORD length, void* user);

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
