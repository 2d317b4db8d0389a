// Melody recognition: the live worker that follows a take into the vocal
// track, the offline analysis of an audio file (KE_LoadAudio and the clip
// loader), and the analysis of a MIDI-input take's notes.  Each run creates
// the analyser, feeds it, merges its melody (unless cancelled or failed) and
// destroys it; where the take file was analysed its audio becomes a clip of
// track 0 (MergerecordData with force).  A live take whose worker found no
// analyser (unbound, or refusing the run) is merged all the same, without
// force, as a take without recognition is: the sung audio is never lost.
#pragma once

#include "core/platform.h"

#include <cstdint>

// Status of a user cancel of an offline run (the result and 0x505's wParam).
constexpr uint32_t kRecognitionCanceled = 0x8009;
// The conversion's decoder stopped before the file's end.
constexpr uint32_t kRecognitionDecoderDied = 0x80000000u;

// Starts ScoreRecognition as a detached thread (host thread, called by
// KE_AudioRecord for an audio take into track 0 once the take semaphore
// exists).  0, or the system's error code when no thread could be made, and
// 1 when the system reports none: KE_AudioRecord then stops the take, which
// is merged by the stop path.
uint32_t StartRecognition();
// The stop path's wake-up of the worker (host thread, after the take's last
// batch is flushed): marks the take ended and releases the take semaphore, so
// that the worker analyses what the flush added, merges and ends.
void FinishRecognition();
// True from StartRecognition until the worker has posted 0x509 and closed
// the take semaphore.
bool RecognitionRunning();
// Waits until the worker of an ended take has finished its merge (host
// thread): what resets or frees the tracks and the libraries must not run
// beside it.  Returns at once while a take still runs or no worker lives.
void WaitForRecognition();

// Offline analysis of `file` (null = the take file) over bars [start, end)
// (end <= 0: the whole file), on the caller's thread, at the current tempo
// and meter.  0; 1 when the analyser refuses (or the tempo is 0); the core's
// error code when the file does not open; 0x8009 after a cancel (nothing
// merged); else NV_MergeMelody's result.  The take file's audio is merged
// into track 0 when the melody merged.  0x506 with the percentage done goes
// to the play window at every beat boundary.
uint32_t AnalyseAudioFile(double startBar, double endBar, const char* file);
// The same with an explicit tempo and meter code.
uint32_t AnalyseAudioFileAt(double startBar, double endBar, const char* file, int tempo, int meterCode);

// KE_LoadAudio: stops and resets the project, converts `path` to the take
// file (44,100 Hz mono 16-bit) and analyses it.  The tempo and meter code
// become the song's as KE_SetTempo and KE_SetTimeSignature make them, the
// values derived from them included, so that the take's clip and the
// melody's bars agree; a tempo of 0 or less is not applied, and the analysis
// then refuses it (as it refuses a tempo the analyser does not take).  The record
// range is reset, so the clip starts at the song's start.  1 (and 0x505 with
// 0xFFFFFFFF) when the file, the converter or the take file cannot be
// opened; 0x8009 after a cancel; 0x80000000 (and 0x505 with it) when the
// decoder stalls; else AnalyseAudioFile's result.
uint32_t LoadAudio(HWND window, const char* path, int32_t meterCode, int32_t tempo);

// The stop path's analysis of a MIDI-input take (host thread): the take's
// notes from the melody library go to a note run of the analyser, are merged
// over the record range, rendered into the take file and merged into track 0
// with force; posts 0x509.  Returns MergerecordData's result, or the melody
// library's error when its notes cannot be read.
uint32_t AnalyseMidiTake();
