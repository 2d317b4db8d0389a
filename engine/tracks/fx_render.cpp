// KE_AudioFxProcess: renders a bar range of a track through its render slot
// into the stereo source file and points new clips at the result.  Audio
// that several stretches of the song share is rendered once: the stretches
// are grouped by the span of the track stream they read.
#include "tracks/fx_chain.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "export/export_state.h"
#include "playback/device_link.h"
#include "tracks/clip_editing.h"
#include "tracks/fx_slot.h"
#include "tracks/wave_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr uint32_t kResultCancelled = 0x8009;
// In the 16-bit stereo format of the source file at 44,100 Hz this is half a second (44100 * 4 /
// 2), so the render loop checks for a cancel and posts its progress about twice per second of
// audio.
constexpr DWORD kReadBytes = 88200;

// One stretch of the song inside the requested bars, in ticks, with the bytes of the track stream
// that it plays. Each piece becomes one clip at the end of the render.
struct RenderPiece {
    uint32_t startTick = 0, endTick = 0;
    uint64_t streamStart = 0, streamEnd = 0;
};
// A span of the track stream that is rendered in one go, covering the spans of all its pieces.
// CollectRanges leaves the file offsets at 0; the render loop sets them when it reaches the range.
struct RenderRange {
    uint64_t streamStart = 0, streamEnd = 0;
    uint64_t fileStart = 0, fileEnd = 0;
    std::vector<RenderPiece> pieces;
};

// Both spans are half-open, so 0..100 and 100..200 do not overlap. Such touching spans are joined
// later by the gap rule at the end of CollectRanges.
bool Overlap(uint64_t s1, uint64_t e1, uint64_t s2, uint64_t e2) { return s1 < e2 && s2 < e1; }

// Clips each play segment to ticks s..e, turns it into a span of the track stream and groups
// overlapping spans. The result is sorted by stream position. It is empty when no segment reaches
// into the requested ticks.
std::vector<RenderRange> CollectRanges(const AudioTrack* t, uint32_t s, uint32_t e, int chans) {
    const bool floatFormat = SampleFormatFlag() != 0;
    // Sample frames per tick. With 2 seconds and 96 ticks to a bar this is 918.75, which makes
    // 3675 output bytes per tick with 16-bit samples and 7350 with float samples.
    const double f = g.secondsPerBar * 44100.0 / g.ticksPerBar;
    const double outBytesPerTick = f * 4 * (floatFormat ? 2 : 1);
    const double samplesPerTick = f * chans;
    const uint64_t bytesPerSample = floatFormat ? 4 : 2;
    std::vector<RenderRange> ranges;
    for (const PlaySegment* seg = t->segments; seg; seg = seg->next) {
        const auto a = static_cast<uint32_t>(seg->dwOn / outBytesPerTick);
        const auto b = static_cast<uint32_t>(seg->dwOff / outBytesPerTick);
        if (!(a < e && s < b)) continue;
        RenderPiece piece;
        piece.startTick = std::max(a, s);
        piece.endTick = std::min(b, e);
        // Rounding to whole samples before scaling to bytes keeps the offset on a sample boundary.
        // In a 16-bit mono stream, at 918.75 samples per tick, a piece starting 10 ticks into its
        // segment gets 9188 samples, so it starts 18376 bytes after sourcePos.
        piece.streamStart = seg->sourcePos +
                            static_cast<uint64_t>((piece.startTick - a) * samplesPerTick + 0.5) * bytesPerSample;
        piece.streamEnd = piece.streamStart +
                          static_cast<uint64_t>((piece.endTick - piece.startTick) * samplesPerTick + 0.5) * bytesPerSample;
        // the first range it overlaps takes it; later ranges that overlap the
        // grown range fold into that one
        size_t into = ranges.size();
        for (size_t i = 0; i < ranges.size(); ++i)
            if (Overlap(piece.streamStart, piece.streamEnd, ranges[i].streamStart, ranges[i].streamEnd)) {
                into = i;
                break;
            }
        if (into == ranges.size()) {
            ranges.push_back(RenderRange{piece.streamStart, piece.streamEnd, 0, 0, {piece}});
            continue;
        }
        RenderRange& r = ranges[into];
        r.streamStart = std::min(r.streamStart, piece.streamStart);
        r.streamEnd = std::max(r.streamEnd, piece.streamEnd);
        r.pieces.push_back(piece);
        // One pass is enough: uniting two overlapping spans covers nothing outside them, so a
        // range already passed over cannot begin to overlap the grown one. After an erase the
        // index stays, because the next range has moved into its place.
        for (size_t i = into + 1; i < ranges.size();) {
            if (Overlap(ranges[i].streamStart, ranges[i].streamEnd, r.streamStart, r.streamEnd)) {
                r.streamStart = std::min(r.streamStart, ranges[i].streamStart);
                r.streamEnd = std::max(r.streamEnd, ranges[i].streamEnd);
                r.pieces.insert(r.pieces.end(), ranges[i].pieces.begin(), ranges[i].pieces.end());
                ranges.erase(ranges.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    // With the ranges in stream order, the merge below has to compare each one only with the last
    // merged range.
    std::sort(ranges.begin(), ranges.end(),
              [](const RenderRange& x, const RenderRange& y) { return x.streamStart < y.streamStart; });
    std::vector<RenderRange> merged;
    for (RenderRange& r : ranges) {
        // Ranges less than 1000 bytes apart are rendered as one, including the gap. If one ends at
        // 50000, a range starting at 50600 joins it and one starting at 51000 does not.
        if (!merged.empty() && r.streamStart < merged.back().streamEnd + 1000) {
            RenderRange& prev = merged.back();
            prev.streamEnd = std::max(prev.streamEnd, r.streamEnd);
            prev.pieces.insert(prev.pieces.end(), r.pieces.begin(), r.pieces.end());
        } else {
            merged.push_back(std::move(r));
        }
    }
    return merged;
}

// Opens the stereo source file for appending; data size through `dataBytes`.
std::FILE* OpenStereoSource(uint32_t* dataBytes) {
    *dataBytes = 0;
    // Mode r+b keeps the existing audio. The data size is the little-endian field at byte 40 of
    // the header, and a file too short to hold it is given up, not overwritten.
    if (std::FILE* f = std::fopen(g.stereoSourceFile, "r+b")) {
        unsigned char size[4] = {};
        if (std::fseek(f, 40, SEEK_SET) == 0 && std::fread(size, 1, 4, f) == 4) {
            *dataBytes = size[0] | size[1] << 8 | size[2] << 16 | static_cast<uint32_t>(size[3]) << 24;
            return f;
        }
        std::fclose(f);
        return nullptr;
    }
    std::FILE* f = std::fopen(g.stereoSourceFile, "w+b");
    if (f && !WriteWaveHeader(f, 2, 36, 0)) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

}  // namespace

// Returns 0 when the clips were made or the bars hold no audio, kResultCancelled after a cancel,
// the channel state if the render channel stalled or was paused, and 1 for other failures. The
// track's clips are touched only after the whole render has succeeded.
uint32_t AudioFxProcess(int32_t track, double startBars, double endBars, HWND window) {
    g.exportWindow = window;
    AudioTrack* t = TrackAt(track);
    if (!t || !t->renderChannel) return 1;
    if (!t->stream) BuildTrackStream(track);  // the channel count below comes from the built stream
    if (!t->stream) return 1;
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(t->stream, &info)) return 1;
    const int chans = info.chans == 1 ? 1 : 2;
    // NaN and infinity have no defined conversion to uint32_t, so they are refused first.
    // Positions before the song's start become tick 0.
    if (!(std::isfinite(startBars) && std::isfinite(endBars))) return 1;
    const auto s = static_cast<uint32_t>(std::max(0.0, std::trunc(startBars * g.ticksPerBar)));
    const auto e = static_cast<uint32_t>(std::max(0.0, std::trunc(endBars * g.ticksPerBar)));
    std::vector<RenderRange> ranges = CollectRanges(t, s, e, chans);
    if (ranges.empty()) return 0;

    const bool pitch = t->renderFx && t->renderFx->type == kPitchShiftFxType;
    // For a pitch shift the render channel is a tempo stream, which cannot take the track as an
    // input itself. The track is plugged into the mixer beneath it, while the audio is still read
    // from the tempo stream.
    const DWORD input = pitch && IsBound(BASS_FX_TempoGetSource) ? BASS_FX_TempoGetSource(t->renderChannel)
                                                                  : t->renderChannel;
    uint32_t dataBytes = 0;
    std::FILE* file = OpenStereoSource(&dataBytes);
    if (!file || !input || !BASS_Mixer_StreamAddChannel(input, t->stream, BASS_MIXER_CHAN_BUFFER)) {
        if (file) std::fclose(file);
        return 1;
    }
    // New audio starts where the header says the old data ends. The seek is also required by the C
    // library between the read of the size field and the first write.
    std::fseek(file, static_cast<long>(kWaveHeaderBytes + dataBytes), SEEK_SET);
    gExport.exportFlag.store(1);
    // stream bytes to 16-bit stereo bytes of the source file
    const double toFile = (chans == 1 ? 2.0 : 1.0) / (SampleFormatFlag() ? 2.0 : 1.0);
    uint64_t total = 0;
    for (const RenderRange& r : ranges) total += static_cast<uint64_t>((r.streamEnd - r.streamStart) * toFile);
    std::vector<unsigned char> buffer(kReadBytes);
    uint64_t renderedAll = 0;
    uint32_t result = 0;
    bool writeFailed = false;
    for (RenderRange& r : ranges) {
        BASS_ChannelSetPosition(t->stream, r.streamStart, BASS_POS_BYTE);
        r.fileStart = dataBytes;
        // For 100000 stream bytes this gives 200000 file bytes from 16-bit mono, 100000 from float
        // mono or 16-bit stereo, and 50000 from float stereo.
        const auto need = static_cast<uint64_t>((r.streamEnd - r.streamStart) * toFile);
        uint64_t got = 0;
        DWORD state = BASS_ACTIVE_PLAYING;
        while (got < need && !CancelPending() && (state = BASS_ChannelIsActive(t->renderChannel)) == BASS_ACTIVE_PLAYING) {
            const auto want = static_cast<DWORD>(std::min<uint64_t>(kReadBytes, need - got));
            const DWORD n = BASS_ChannelGetData(t->renderChannel, buffer.data(), want);
            if (n == 0 || n == static_cast<DWORD>(-1)) break;  // -1 (ended) is no data too
            if (std::fwrite(buffer.data(), 1, n, file) != n) {
                writeFailed = true;
                break;
            }
            got += n;
            dataBytes += n;
            renderedAll += n;
            // The total cannot be 0 here, because it includes this range's need, which is larger
            // than got.
            if (got < need) PostMessageA(g.exportWindow, 0x506, static_cast<WPARAM>(renderedAll * 100 / total), 0);
        }
        // A render channel that runs dry early (a tempo stream keeps its
        // last few milliseconds until more input comes) would leave the
        // range shorter than the clips made from its pieces, which would
        // then point into the next range's audio: the rest is silence.
        if (!writeFailed && !CancelPending() && got < need && (state == BASS_ACTIVE_PLAYING || state == BASS_ACTIVE_STOPPED)) {
            std::fill(buffer.begin(), buffer.end(), 0);
            while (got < need) {
                const auto n = static_cast<size_t>(std::min<uint64_t>(kReadBytes, need - got));
                if (std::fwrite(buffer.data(), 1, n, file) != n) {
                    writeFailed = true;
                    break;
                }
                got += n;
                dataBytes += static_cast<uint32_t>(n);
                renderedAll += n;
            }
        }
        r.fileEnd = r.fileStart + got;
        if (writeFailed) break;
        if (CancelPending()) break;
        // Both states are nonzero, so the function returns before it makes any clips.
        if (state == BASS_ACTIVE_STALLED || state == BASS_ACTIVE_PAUSED) {
            result = state;
            break;
        }
    }
    gExport.exportFlag.store(0);
    // On a cancel the header keeps its old size, so the next render starts writing at the same
    // place, over the partial audio. Clearing the flag keeps this cancel from stopping the next
    // render too.
    if (CancelPending()) {
        gExport.cancelFlag.store(0);
        result = kResultCancelled;
    } else if (writeFailed || std::fflush(file) != 0) {
        LogLine("KE_AudioFxProcess: writing %s failed\n", g.stereoSourceFile);
        result = 1;  // the header keeps its old size: the partial audio is not part of the file
    } else if (!PatchWaveSizes(file, dataBytes)) {
        result = 1;
    }
    // The track stream is unplugged from the render slot on success and failure alike, hence
    // before the result is tested.
    BASS_Mixer_ChannelRemove(t->stream);
    std::fclose(file);
    if (result != 0) return result;

    for (const RenderRange& r : ranges)
        for (const RenderPiece& p : r.pieces) {
            auto* clip = new AudioClip;
            clip->source = 1;
            clip->startTick = p.startTick;
            clip->endTick = p.endTick;
            // A piece lies as far into the rendered audio as it lay into the range, converted to
            // file bytes. With 16-bit mono, a range from 40000 and a piece from 44000, the clip
            // starts 8000 bytes after fileStart. Pieces that read the same stream bytes get clips
            // on the same file bytes.
            clip->sourceStart = static_cast<uint32_t>(r.fileStart + static_cast<uint64_t>((p.streamStart - r.streamStart) * toFile));
            clip->sourceEnd = clip->sourceStart + static_cast<uint32_t>((p.streamEnd - p.streamStart) * toFile);
            InsertClip(&t->clips, clip, kClipOverwrite);
        }
    NormaliseClips(&t->clips);
    // The track stream was rendered from the clips as they were before, so it no longer matches
    // the list.
    DropTrackStream(t);
    DropSourceCache(1);
    return 0;
}
