// Offline recognition: an audio file converted into the take file and
// analysed frame by frame on the caller's thread.  A cancel comes from
// another host thread through the cancel flag, polled once per frame and
// once per converted block.
#include "melody/recognition.h"

#include "core/lifecycle.h"
#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "export/export_state.h"
#include "melody/analyser_interface.h"
#include "melody/analysis_grid.h"
#include "melody/take_merge.h"
#include "playback/device_link.h"
#include "playback/track_controls.h"
#include "playback/transport.h"
#include "recording/take_state.h"
#include "tracks/wave_file.h"

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

// At 16-bit mono this is 1,024 samples, about 23 ms of audio at 44,100 Hz, which is the grain of
// both the cancel poll and the overshoot past the target length.
constexpr DWORD kConvertReadBytes = 2048;

void PostPlay(UINT msg, WPARAM wparam) { PostMessageA(g.playWindow, msg, wparam, 0); }

}  // namespace

// Once StartFrameAnalysis has succeeded, each way out goes through exactly one AnalyserDestroy; a
// new return added below needs its own.
uint32_t AnalyseAudioFileAt(double startBar, double endBar, const char* file, int tempo, int meterCode) {
    AnalysisGrid grid;
    if (!StartFrameAnalysis(tempo, meterCode, &grid)) return 1;
    DWORD stream = 0, channels = 0;
    if (const uint32_t r = OpenAnalysisStream(file ? file : g.takeFile, tempo, meterCode, &grid, &stream, &channels)) {
        AnalyserDestroy();
        return r;
    }
    uint64_t length = 0;
    if (endBar > 0) {
        // The span is used as a length from the stream's first byte, so the file is read as
        // beginning at startBar: bars 4 to 6 analyse the first two bar lengths of the file. An end
        // at or before the start gives 0, which also keeps a negative double away from the
        // unsigned cast.
        const double bytes = (endBar - startBar) * static_cast<double>(grid.barLength);
        length = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    } else {
        const QWORD whole = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
        length = whole == static_cast<QWORD>(-1) ? 0 : whole;
    }

    gExport.loadingFlag.store(1);
    // The comparison is strict here and in the loop, so a file of exactly one frame is not
    // analysed and a tail too short for a full frame is dropped. With no frames fed, the merge
    // below still runs and its result is returned.
    if (length > kFrameBytes && !CancelPending()) {
        std::vector<float> spectrum(kSpectrumBins);
        GridCursor at;
        // The position is recomputed from the grid cursor after each frame rather than stepped by
        // a fixed count, so it follows whatever AdvanceGrid did to the cursor.
        for (uint64_t pos = 0; pos + kFrameBytes < length && !CancelPending(); pos = GridPosition(grid, at)) {
            const uint32_t got = ReadFrameSpectrum(stream, pos, spectrum.data());
            // A short read ends the analysis but not the run: the frames already fed are still
            // merged.
            if (got < kFrameBytes) {
                LogLine("Get FFT %d data\n", static_cast<int>(got));
                break;
            }
            AnalyserFrame(-1, spectrum.data());
            if (AdvanceGrid(grid, at)) PostPlay(0x506, GridPercent(GridPosition(grid, at), length));
        }
    }
    // Freed before the merge, because MergerecordData renames or deletes the take file this stream
    // may have open.
    BASS_StreamFree(stream);
    gExport.loadingFlag.store(0);
    if (CancelPending()) {
        // Clearing the flag consumes the cancel; left set, it would stop the next run at its first
        // poll.
        gExport.cancelFlag.store(0);
        AnalyserDestroy();
        return kRecognitionCanceled;
    }
    const int merged = AnalyserMerge(startBar, endBar);
    AnalyserDestroy();
    // Only the take file becomes a clip, and only after its melody merged; the clip merge's result
    // then replaces the melody's 0. A named file leaves the take alone.
    if (!file && merged == 0) return MergerecordData(true);
    return static_cast<uint32_t>(merged);
}

uint32_t AnalyseAudioFile(double startBar, double endBar, const char* file) {
    return AnalyseAudioFileAt(startBar, endBar, file, static_cast<int>(g.tempo), g.meterCode);
}

uint32_t LoadAudio(HWND window, const char* path, int32_t meterCode, int32_t tempo) {
    g.playWindow = window;
    StopSong();
    // A worker still merging the previous take writes to the tracks that ClearProject is about to
    // reset.
    WaitForRecognition();
    ClearProject(true);
    // The tempo and meter become the song's, derived values included, so that
    // the clip of the merge lands on the bars the analysis counted.  A tempo
    // of 0 or less is not applied and fails the analysis below.
    if (tempo >= kMinTempo) SetTempo(tempo);
    SetTimeSignature(meterCode);
    gTake.recordStartBar = 0;
    // An end bar of 0 means no limit to TakeRangeBytes, so the whole converted file is kept,
    // placed from tick 0.
    gTake.recordEndBar = 0;

    const DWORD source = path ? BASS_StreamCreateFile(FALSE, path, 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN | SampleFormatFlag())
                              : 0;
    // Read at once, since the next BASS call on this thread replaces the error code.
    const int sourceError = source ? 0 : BASS_ErrorGetCode();
    const DWORD mixer = BASS_Mixer_StreamCreate(44100, 1, BASS_STREAM_DECODE);
    std::FILE* take = std::fopen(g.takeFile, "w+b");
    const int takeError = take ? 0 : errno;
    // The channel is added only when all three handles exist, and its failure shares their
    // cleanup.
    if (!source || !mixer || !take || !BASS_Mixer_StreamAddChannel(mixer, source, BASS_MIXER_CHAN_BUFFER)) {
        if (!source) LogLine("File %s open failed. errno=%d\n", path ? path : "(null)", sourceError);
        if (!take) LogLine("Record file open failed. errno=%d\n", takeError);
        if (!mixer) LogLine("Mixer create failed\n");
        PostPlay(0x505, 0xFFFFFFFFu);
        if (take) std::fclose(take);
        if (mixer) BASS_StreamFree(mixer);
        if (source) BASS_StreamFree(source);
        return 1;
    }

    gExport.loadingFlag.store(1);
    // The sizes are not known yet; PatchWaveSizes fills them in after the last block.
    WriteWaveHeader(take, 1, 0, 0);
    const QWORD sourceLength = BASS_ChannelGetLength(source, BASS_POS_BYTE);
    // Byte counts differ between the formats, so the length goes through seconds: 10 s of 48,000
    // Hz 16-bit stereo is 1,920,000 source bytes but 882,000 mixer bytes.
    const QWORD target = BASS_ChannelSeconds2Bytes(mixer, BASS_ChannelBytes2Seconds(source, sourceLength));
    gTake.takeDataLength.store(0);
    uint64_t written = 0;
    uint8_t block[kConvertReadBytes];
    bool writeFailed = false, tooLarge = false;
    bool ranOut = true;  // the loop ended because the mixer stopped playing or a cancel came
    while (BASS_ChannelIsActive(mixer) == BASS_ACTIVE_PLAYING && !CancelPending()) {
        const DWORD got = BASS_ChannelGetData(mixer, block, kConvertReadBytes);
        if (got == 0 || got == static_cast<DWORD>(-1)) {
            ranOut = false;
            break;
        }
        // The take's 32-bit size fields must not wrap: refused before the
        // first byte past them.
        if (!WaveDataFits(written + got)) {
            tooLarge = true;
            ranOut = false;
            break;
        }
        if (std::fwrite(block, 1, got, take) != got) {
            // A full disk must not pass for a complete take.
            LogLine("Record file write failed. errno=%d\n", errno);
            ranOut = false;
            writeFailed = true;
            break;
        }
        written += got;
        gTake.takeDataLength.store(static_cast<uint32_t>(written));
        // The last block is kept whole: a target of 882,000 bytes is reached with the 431st full
        // block, at 882,688 bytes.
        if (written >= target) {
            ranOut = false;
            break;
        }
    }
    uint32_t r = 0;
    // Reached when the loop condition itself failed. The cancel is tested first, since a cancelled
    // mixer may be perfectly healthy. A cancel that arrives after the loop ended otherwise stays
    // pending for the analysis, which polls the same flag.
    if (ranOut && BASS_ChannelIsActive(mixer) != BASS_ACTIVE_STOPPED) {
        if (CancelPending()) {
            gExport.cancelFlag.store(0);
            r = kRecognitionCanceled;
        } else {
            LogLine("Error: The Decoder channle died!\n");
            PostPlay(0x505, kRecognitionDecoderDied);
            r = kRecognitionDecoderDied;
        }
    } else if (writeFailed) {
        r = 1;
    } else if (tooLarge) {
        LogLine("Record file too large: over %llu bytes\n", static_cast<unsigned long long>(WaveDataLimit()));
        r = 1;
    } else {
        const uint32_t data = static_cast<uint32_t>(written);
        if (!PatchWaveSizes(take, data)) r = 1;
    }
    gExport.loadingFlag.store(0);
    // Closing flushes the last buffered bytes, so a full disk may show only here; an earlier error
    // code is kept.
    if (std::fclose(take) != 0 && r == 0) r = 1;
    BASS_StreamFree(mixer);
    BASS_StreamFree(source);
    if (r != 0) return r;
    // The tempo goes in as given, not as g.tempo, so one that was not applied above is refused
    // here instead of being replaced by the song's old tempo.
    return AnalyseAudioFileAt(0, 0, nullptr, tempo, meterCode);
}
