// The analysis grid of a recognition run: 4096-sample frames laid on bars,
// beats and frames of the song's tempo and meter, restarting at every beat so
// that rounding never accumulates across beats, and the spectrum of one
// frame read from a decoding stream.  Any thread (the worker, the host's).
#pragma once

#include "core/platform.h"

#include <cstdint>

// Bytes of decoded data an FFT frame must lie inside: 4,096 16-bit mono samples.
constexpr uint64_t kFrameBytes = 8192;
constexpr int kSpectrumBins = 2048;
// 4096-point FFT without window, mean removed.
constexpr DWORD kSpectrumFlags = 0x80000064;  // BASS_DATA_FFT4096 | NOWINDOW | REMOVEDC
// The take file's bytes a minute: 44,100 Hz mono 16-bit.
constexpr uint64_t kTakeBytesPerMinute = 5292000;

struct AnalysisGrid {
    int framesPerBeat = 0;
    int beatsPerBar = 0;
    uint64_t beatLength = 0;
    uint64_t barLength = 0;
    uint64_t frameStep = 0;
};

// Where the next frame starts: bar, beat and frame within the beat.
struct GridCursor {
    uint64_t bar = 0;
    int beat = 0;
    int frame = 0;
};

// Meter code 0 -> 4 beats, 1 -> 3, 2 -> 2, any other -> 3.
int AnalysisBeatsPerBar(int meterCode);
// Bytes a minute of decoded data: rate x channels x (1 for 8-bit data, else 2) x 60.
uint64_t BytesPerMinute(uint32_t rate, uint32_t channels, bool eightBit);
// False when the tempo is 0 or negative or so high that a frame step would be
// 0 bytes: such a grid would divide by zero or never advance.
bool MakeAnalysisGrid(int tempo, int meterCode, uint64_t bytesPerMinute, AnalysisGrid* grid);

uint64_t GridPosition(const AnalysisGrid& grid, const GridCursor& at);
// Moves to the next frame; true when that frame opens a new beat.
bool AdvanceGrid(const AnalysisGrid& grid, GridCursor& at);
// The 0x506 progress of a run: done x 100 / total, at most 100, 0 for an
// empty total, without overflow for any 64-bit position.
WPARAM GridPercent(uint64_t done, uint64_t total);

// Positions the stream at `position` bytes and reads the frame's 2048
// magnitudes.  Returns the bytes the read consumed (a failed read, -1, counts
// as 0); fewer than kFrameBytes means the data ran out.
uint32_t ReadFrameSpectrum(DWORD stream, uint64_t position, float* spectrum);

// Starts a run of 4096-point frames at the tempo and meter: the take
// format's grid and the analyser.  False, with the refusal's log line, when
// the tempo makes no grid (0 must never reach its divisions) or the
// analyser refuses.  The line keeps its historical "FFT=%," field, printed
// literally: it never had an argument.
bool StartFrameAnalysis(int tempo, int meterCode, AnalysisGrid* grid);
// Opens `path` as a decoding stream and lays the grid on its format.  0 with
// the stream and its channel count; else the stream is not open and the result is the
// audio library's code (logged "Create analysis stream err %d") or 1 for a
// stream that reports no rate or channels.
uint32_t OpenAnalysisStream(const char* path, int tempo, int meterCode, AnalysisGrid* grid, DWORD* stream,
                            DWORD* channels);
