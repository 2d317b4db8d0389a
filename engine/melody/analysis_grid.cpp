/*
 * Turns tempo, meter and stream format into byte positions at which spectra are read. A run starts
 * through StartFrameAnalysis for the fixed take format or OpenAnalysisStream for an audio file,
 * and both fill an AnalysisGrid. A GridCursor then walks that grid: GridPosition gives the byte
 * offset to read at, and AdvanceGrid steps on.
 */
#include "melody/analysis_grid.h"

#include "core/logging.h"
#include "core/runtime_api.h"
#include "melody/analyser_interface.h"

int AnalysisBeatsPerBar(int meterCode) {
    switch (meterCode) {
        case 0: return 4;
        case 1: return 3;
        case 2: return 2;
        default: return 3;
    }
}

uint64_t BytesPerMinute(uint32_t rate, uint32_t channels, bool eightBit) {
    // Widening rate first keeps the whole product in 64 bits.
    return uint64_t(rate) * channels * (eightBit ? 1u : 2u) * 60u;
}

// At 120 BPM, meter code 0 and 5,292,000 bytes a minute, a beat is 44,100 bytes, a bar 176,400 and
// a step 918 (918.75 cut). The 48 steps cover 44,064 bytes, and the missing 36 are regained at the
// next beat. The output is written only on success.
bool MakeAnalysisGrid(int tempo, int meterCode, uint64_t bytesPerMinute, AnalysisGrid* grid) {
    if (tempo <= 0 || bytesPerMinute == 0) return false;
    AnalysisGrid r;
    r.framesPerBeat = AnalysisFramesPerBeat(tempo);
    r.beatsPerBar = AnalysisBeatsPerBar(meterCode);
    const uint64_t t = static_cast<uint64_t>(tempo);
    r.beatLength = bytesPerMinute / t;
    // Multiplied before dividing, so the bar loses less to rounding: at 130 BPM four beats give
    // 162,830 bytes, not 4 x 40,707 = 162,828.
    r.barLength = bytesPerMinute * static_cast<uint64_t>(r.beatsPerBar) / t;
    r.frameStep = bytesPerMinute / (t * static_cast<uint64_t>(r.framesPerBeat));
    if (r.frameStep == 0) return false;
    *grid = r;
    return true;
}

uint64_t GridPosition(const AnalysisGrid& grid, const GridCursor& at) {
    return at.bar * grid.barLength + static_cast<uint64_t>(at.beat) * grid.beatLength +
           static_cast<uint64_t>(at.frame) * grid.frameStep;
}

WPARAM GridPercent(uint64_t done, uint64_t total) {
    if (total == 0) return 0;
    // In 64 bits, done x 100 would wrap once done passes about 1.8e17.
    const unsigned __int128 p = static_cast<unsigned __int128>(done) * 100u / total;
    return static_cast<WPARAM>(p > 100 ? 100 : p);
}

// With 4 beats of 48 frames, beat 3 frame 47 moves to beat 0 frame 0 of the next bar.
bool AdvanceGrid(const AnalysisGrid& grid, GridCursor& at) {
    if (++at.frame < grid.framesPerBeat) return false;
    at.frame = 0;
    if (++at.beat >= grid.beatsPerBar) {
        at.beat = 0;
        ++at.bar;
    }
    return true;
}

uint32_t ReadFrameSpectrum(DWORD stream, uint64_t position, float* spectrum) {
    BASS_ChannelSetPosition(stream, position, BASS_POS_BYTE);
    const DWORD got = BASS_ChannelGetData(stream, spectrum, kSpectrumFlags);
    // Left as it is, -1 would read as 4,294,967,295 bytes and pass for a full frame.
    return got == static_cast<DWORD>(-1) ? 0u : got;
}

bool StartFrameAnalysis(int tempo, int meterCode, AnalysisGrid* grid) {
    const int framesPerBeat = AnalysisFramesPerBeat(tempo);
    // The grid is tried first, so a tempo it rejects never reaches the analyser. If the analyser
    // refuses instead, the caller's grid has already been filled.
    if (MakeAnalysisGrid(tempo, meterCode, kTakeBytesPerMinute, grid) &&
        AnalyserCreate(tempo, meterCode, 4096, framesPerBeat) == 0)
        return true;
    LogLine("Create analyser error! TS=%d, Tempo=%d, FFT=%%, FPB=%d\n", meterCode, tempo, framesPerBeat);
    return false;
}

uint32_t OpenAnalysisStream(const char* path, int tempo, int meterCode, AnalysisGrid* grid, DWORD* stream,
                            DWORD* channels) {
    *stream = BASS_StreamCreateFile(FALSE, path, 0, 0, BASS_STREAM_DECODE);
    if (!*stream) {
        // Fetched before any other BASS call can replace the error code.
        const int code = BASS_ErrorGetCode();
        LogLine("Create analysis stream err %d\n", code);
        return static_cast<uint32_t>(code);
    }
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(*stream, &info);
    *channels = info.chans;
    // The zeroed info makes a failed query yield 0 bytes a minute, which the grid refuses; an
    // unusable tempo ends here too.
    if (!MakeAnalysisGrid(tempo, meterCode, BytesPerMinute(info.freq, info.chans, (info.flags & BASS_SAMPLE_8BITS) != 0),
                          grid)) {
        // On failure the handle is freed and zeroed, whereas on success the caller must free the
        // stream.
        BASS_StreamFree(*stream);
        *stream = 0;
        return 1;
    }
    return 0;
}
