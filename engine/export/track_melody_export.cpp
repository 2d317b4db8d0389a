/*
 * Feeds a track's audio to the analyser as spectrum frames and writes the notes read back from it
 * as a MIDI file. Segments are walked in list order, their song positions scaled to bytes of the
 * track file, which the frames are read from. Once StartFrameAnalysis succeeds, every exit must
 * pass AnalyserDestroy, and the notes must be read before it. Track 0 skips the run and goes
 * straight to WriteMelodyNotes.
 */
#include "export/track_melody_export.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "core/workspace.h"
#include "export/export_state.h"
#include "melody/analyser_interface.h"
#include "melody/analysis_grid.h"
#include "playback/device_link.h"
#include "tracks/track_model.h"

#include <vector>

namespace {

constexpr uint32_t kStatusCanceled = 0x8009;

void PostExport(UINT msg, WPARAM wparam) { PostMessageA(g.exportWindow, msg, wparam, 0); }

// The melody as the analyser gives it (an open, unmerged run's own notes,
// else the held melody), written at the song's tempo and meter.
uint32_t WriteMelodyNotes(uint32_t option, const char* path) {
    std::vector<uint8_t> pitches;
    std::vector<uint16_t> durations;
    const int read = AnalyserReadMelody(static_cast<int>(option), pitches, durations);
    if (read != 0) {
        const uint32_t r = static_cast<uint32_t>(read);
        PostExport(0x505, r);
        return r;
    }
    if (!IsBound(DS_GenerateMidiFile)) {
        PostExport(0x505, static_cast<uint32_t>(kAnalyserUnavailable));
        return static_cast<uint32_t>(kAnalyserUnavailable);
    }
    const int r = DS_GenerateMidiFile(path, 0, g.meterCode, static_cast<int>(g.tempo), 192, pitches.data(), durations.data(),
                                      static_cast<int>(pitches.size()));
    PostExport(0x507, 0);
    return static_cast<uint32_t>(r);
}

}  // namespace

uint32_t ExportTrackMelody(int32_t track, uint32_t option, const char* path) {
    AudioTrack* t = TrackAt(track);
    if (!t) {
        LogLine("Melody export: no track %d\n", track);
        return 1;
    }
    if (track == 0) return WriteMelodyNotes(option, path);

    const int tempo = static_cast<int>(g.tempo), meter = g.meterCode;
    AnalysisGrid grid;
    if (!StartFrameAnalysis(tempo, meter, &grid)) return 1;
    // The stream is only tested for existence here; when it is missing and cannot be built, the
    // run just opened has to be closed again.
    if (!t->stream) BuildTrackStream(track);
    if (!t->stream) {
        AnalyserDestroy();
        return 0;
    }
    char file[kPathSize];
    TrackFilePath(track, file);
    DWORD stream = 0, channels = 0;
    if (const uint32_t r = OpenAnalysisStream(file, tempo, meter, &grid, &stream, &channels)) {
        AnalyserDestroy();
        return r;
    }
    const bool floatOutput = (SampleFormatFlag() & BASS_SAMPLE_FLOAT) != 0;
    // Output bytes (44,100 Hz stereo, 4 or 8 bytes a frame) to track file bytes.
    const int shift = (channels == 1 ? 1 : 0) + (floatOutput ? 1 : 0);

    gExport.exportFlag.store(1);
    uint64_t total = 0;
    // A mono file with float output gives shift 2, so 352,800 output bytes add 88,200. Empty or
    // reversed segments add nothing, as in the loop below, so the percent is taken of the same
    // sum.
    for (const PlaySegment* s = t->segments; s; s = s->next)
        if (s->dwOff > s->dwOn) total += (s->dwOff - s->dwOn) >> shift;
    std::vector<float> spectrum(kSpectrumBins);
    uint64_t earlier = 0;
    for (const PlaySegment* s = t->segments; s && !CancelPending(); s = s->next) {
        const uint64_t length = s->dwOff > s->dwOn ? (s->dwOff - s->dwOn) >> shift : 0;
        // Only the sample width is scaled: unlike dwOn and dwOff, sourcePos is not halved again
        // for a mono file.
        const uint64_t offset = floatOutput ? s->sourcePos / 2 : s->sourcePos;
        if (length > kFrameBytes) {
            // Song frame indices, so that the run's notes come out in song ticks.
            int index = static_cast<int>((s->dwOn / grid.frameStep) >> shift);
            GridCursor at;
            for (uint64_t pos = 0; pos + kFrameBytes < length && !CancelPending(); pos = GridPosition(grid, at)) {
                const uint32_t got = ReadFrameSpectrum(stream, offset + pos, spectrum.data());
                // A short read ends this segment only; its full length still joins earlier, which
                // keeps later percents in step.
                if (got < kFrameBytes) {
                    LogLine("Get FFT %d data\n", static_cast<int>(got));
                    break;
                }
                AnalyserFrame(index++, spectrum.data());
                if (AdvanceGrid(grid, at)) PostExport(0x506, GridPercent(earlier + GridPosition(grid, at), total));
            }
        }
        earlier += length;
    }
    gExport.exportFlag.store(0);
    BASS_StreamFree(stream);
    // Tested again after the loop, so a cancel during the last frame still prevents the file.
    // Lowering the flag keeps it from carrying over into a later operation.
    if (CancelPending()) {
        gExport.cancelFlag.store(0);
        PostExport(0x505, kStatusCanceled);
        AnalyserDestroy();
        return kStatusCanceled;
    }
    const uint32_t r = WriteMelodyNotes(option, path);
    AnalyserDestroy();
    return r;
}
