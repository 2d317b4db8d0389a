/*
 * Turns a finished take file into a clip on the recording track. The take's samples are appended
 * to the mono source file, or the take file is renamed to become it, and the clip refers to them
 * by byte range; a silent take gives a clip without audio instead. Bars become ticks and bytes
 * through the song's current tempo values, so these must still be the ones the take was made with.
 * The record range and peak come from gTake, and each way out of the merge resets the range, so a
 * caller that needs it must read it first.
 */
#include "melody/take_merge.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/device_codes.h"
#include "devices/device_state.h"
#include "playback/transport_links.h"
#include "recording/take_state.h"
#include "tracks/clip_editing.h"
#include "tracks/track_model.h"
#include "tracks/wave_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// The limit itself counts as silent: a peak of 192 erases, 193 is kept.
constexpr uint32_t kSilentTakePeak = 192;

// PCM bytes of the take file: its size less the header, 0 when shorter.
bool TakeFileLength(uint32_t* length) {
    std::FILE* f = std::fopen(g.takeFile, "rb");
    if (!f) return false;
    std::fseek(f, 0, SEEK_END);
    // A failed ftell gives -1, which ends as length 0 and so as no take.
    const long size = std::ftell(f);
    std::fclose(f);
    *length = size > static_cast<long>(kTakeHeaderBytes) ? static_cast<uint32_t>(size - kTakeHeaderBytes) : 0;
    return true;
}

// An end bar of 0 means an open range, so the next take is not capped by this one's punch-out.
void EndMerge() {
    gTake.takeDataLength.store(0);
    gTake.recordStartBar = 0;
    gTake.recordEndBar = 0;
}

uint32_t TicksOf(double bars) {
    const double t = bars * g.ticksPerBar;
    // Written as a negated test so that NaN gives 0 too, like negative bars. The cap on the next
    // line avoids an out-of-range cast, which is undefined.
    if (!(t > 0)) return 0;
    return t >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
}

}  // namespace

uint32_t TakeRangeBytes() {
    if (!(gTake.recordEndBar > 0)) return 0xFFFFFFFFu;
    // Truncated to whole samples before doubling to bytes: bars 2 to 4 at 2 s a bar are 176,400
    // samples, or 352,800 bytes. The cap stays even and differs from the 0xFFFFFFFF that stands
    // for no end bar.
    const double span = (double(gTake.recordEndBar) - double(gTake.recordStartBar)) * g.secondsPerBar * 44100.0;
    if (!(span > 0)) return 0;
    return span >= 2147483647.0 ? 0xFFFFFFFEu : 2 * static_cast<uint32_t>(span);
}

// With force the silence test is skipped, so a quiet take still becomes a clip. A result of 0 also
// covers having nothing to merge.
uint32_t MergerecordData(bool force) {
    LogLine("MergerecordData.\n");
    uint32_t length = 0;
    AudioTrack* track = TrackAt(links.recordingTrack);
    if (!TakeFileLength(&length) || length == 0 || !track) {
        std::remove(g.takeFile);
        EndMerge();
        return 0;
    }
    length &= ~1u;  // whole samples
    if (track->stream) {
        BASS_StreamFree(track->stream);
        track->stream = 0;
    }
    const uint32_t startTick = TicksOf(gTake.recordStartBar);
    // 88,200 is the bytes in a second of 44,100 Hz 16-bit mono: 352,800 bytes are 4 s, and at 2 s
    // a bar they span two bars of ticks.
    uint32_t endTick = startTick + static_cast<uint32_t>(length / 88200.0 / g.secondsPerBar * g.ticksPerBar);
    uint32_t keep = length;
    // Capture may run past the punch-out, so bytes and ticks are both cut to the range. Neither is
    // ever raised: a take that stopped early keeps its own end.
    if (gTake.recordEndBar > 0) {
        const uint32_t cap = TakeRangeBytes();
        if (cap < keep) keep = cap;
        const uint32_t endBarTick = TicksOf(gTake.recordEndBar);
        if (endBarTick < endTick) endTick = endBarTick;
    }

    const bool midi = InputKind(gDevices.inputDevice) == DeviceKind::Midi && gDevices.inputDevice >= 0;
    auto* clip = new AudioClip;
    clip->source = 0;
    clip->startTick = startTick;
    clip->endTick = endTick;
    uint32_t result = 0;
    if (!force && !midi && gTake.takePeak.load() <= kSilentTakePeak) {
        // A silent take erases its range.
        std::remove(g.takeFile);
        clip->source = -1;
        clip->sourceEnd = keep;
    } else if (std::FILE* source = std::fopen(g.monoSourceFile, "r+b"); !source) {
        if (std::rename(g.takeFile, g.monoSourceFile) != 0) {
            // No clip may point at audio that is not there; the take stays.
            result = static_cast<uint32_t>(errno ? errno : EIO);
            LogLine("Take rename failed. errno=%d\n", static_cast<int>(result));
            delete clip;
            EndMerge();
            return result;
        }
        clip->sourceStart = 0;
        // The whole file was moved, bytes past the range included; only this end keeps them out of
        // the clip.
        clip->sourceEnd = keep;
    } else {
        std::FILE* take = std::fopen(g.takeFile, "rb");
        if (!take) {
            std::fclose(source);
            std::remove(g.takeFile);
            delete clip;
            EndMerge();
            return 1;
        }
        std::fseek(source, 0, SEEK_END);
        const long sourceSize = std::ftell(source);
        const uint64_t held = sourceSize > static_cast<long>(kTakeHeaderBytes) ? uint64_t(sourceSize) - kTakeHeaderBytes : 0;
        if (!WaveDataFits(held + keep)) {
            // The mono source file's 32-bit size fields would wrap: the merge
            // is refused, the source file stays as it is and the take stays
            // in its file.
            LogLine("Take merge refused: the source file would pass the WAV size limit of %llu bytes\n",
                    static_cast<unsigned long long>(WaveDataLimit()));
            std::fclose(take);
            std::fclose(source);
            delete clip;
            EndMerge();
            return EFBIG;
        }
        const uint32_t d = static_cast<uint32_t>(held);
        std::fseek(take, kTakeHeaderBytes, SEEK_SET);
        // Clip offsets count sample bytes without the header, while file positions include it.
        std::fseek(source, static_cast<long>(kTakeHeaderBytes + d), SEEK_SET);
        auto* chunk = static_cast<uint8_t*>(std::malloc(kTakeBufferBytes));
        uint32_t copied = 0;
        while (chunk && copied < keep) {
            const uint32_t want = keep - copied < kTakeBufferBytes ? keep - copied : kTakeBufferBytes;
            const size_t got = std::fread(chunk, 1, want, take);
            const size_t put = got ? std::fwrite(chunk, 1, got, source) : 0;
            copied += static_cast<uint32_t>(put);
            if (put != got) {
                result = 1;
                break;
            }
            // Running out of take data is not an error; only a read failure is.
            if (got < want) {
                if (!std::feof(take)) result = 1;
                break;
            }
        }
        if (!chunk) result = 1;
        std::free(chunk);
        // A copy cut at an odd byte loses half a sample: 4,097 becomes 4,096.
        copied &= ~1u;
        PatchWaveSizes(source, d + copied);
        std::fclose(source);
        std::fclose(take);
        std::remove(g.takeFile);
        clip->sourceStart = d;
        clip->sourceEnd = d + copied;
        // The clip must not outlast its audio: 176,400 bytes copied of 352,800 halve its ticks. An
        // end already lowered to the end bar stays.
        if (copied < keep) {
            const double bars = copied / 88200.0 / g.secondsPerBar;
            const uint32_t end = startTick + static_cast<uint32_t>(bars * g.ticksPerBar);
            if (end < clip->endTick) clip->endTick = end;
        }
    }
    // Read before the clip is handed to the list, after which it is not touched here. A marker
    // added no audio, so the source cache is kept.
    const bool marker = clip->source == -1;
    InsertClip(&track->clips, clip, kClipOverwrite);
    if (track->clips) NormaliseClips(&track->clips);
    if (!marker) DropSourceCache(0);
    EndMerge();
    return result;
}
