/*
 * Owns the list of audio tracks and the lifetime of what hangs on each one: clips, play segments,
 * effects, mixer and track file. A track's number is its index in the list and is also part of its
 * file name and its segments, so deleting a track renumbers all three for the built tracks after
 * it. The track stream is built on demand: the length and level queries call BuildTrackStream when
 * there is none. Song positions are turned into output bytes here, and CoalesceSegments tidies the
 * segments that a build produces.
 */
#include "tracks/track_model.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "core/workspace.h"
#include "playback/device_link.h"
#include "playback/transport.h"
#include "tracks/fx_slot.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

std::vector<AudioTrack*> audioTracks;
std::vector<SourceRange> monoSourceRanges;
std::vector<SourceRange> stereoSourceRanges;

// Effects of plug-in type are removed through the plug-in library, if it is loaded, and the others
// through BASS. The slot keeps its handle value, so the callers here delete the slot straight
// afterwards.
void TakeFxOff(DWORD channel, const FxSlot* slot) {
    if (!slot->handle) return;
    if (slot->type < kFirstVstFxType)
        BASS_ChannelRemoveFX(channel, slot->handle);
    else if (IsBound(BK_ChannelRemoveDSP))
        BK_ChannelRemoveDSP(channel, slot->handle);
}

namespace {

// Low 32 bits of a truncated double, defined for every input (NaN gives 0).
uint32_t LowBits(double value) {
    if (!(value == value)) return 0;
    // Converting a double outside the int64_t range is undefined, and 9.2e18 lies just below that
    // limit. Within it the value wraps to 32 bits: 4294967301.0 gives 5.
    if (value >= 9.2e18) value = 9.2e18;
    if (value <= -9.2e18) value = -9.2e18;
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

DWORD TrackStreamFlags() { return SampleFormatFlag() | g.fileStreamFlag | BASS_STREAM_DECODE; }

void DeleteTrackFile(int track) {
    char path[kPathSize];
    TrackFilePath(track, path);
    std::remove(path);
}

void RemoveFx(AudioTrack* t) {
    while (!t->fxChain.empty()) {
        FxSlot* slot = t->fxChain.back();
        TakeFxOff(t->mixer, slot);
        delete slot;
        t->fxChain.pop_back();
    }
}

void FreeRecord(AudioTrack* t) {
    FreeSegmentList(&t->segments);
    FreeClipList(&t->clips);
    for (FxSlot* slot : t->fxChain) delete slot;
    delete t->renderFx;
    delete t;
}

}  // namespace

void DiscardRenderSlot(AudioTrack* t) {
    if (!t->renderChannel) return;
    if (t->renderFx && t->renderFx->handle) {
        BASS_ChannelLock(t->renderChannel, TRUE);
        TakeFxOff(t->renderChannel, t->renderFx);
        BASS_ChannelLock(t->renderChannel, FALSE);
    }
    delete t->renderFx;
    t->renderFx = nullptr;
    BASS_StreamFree(t->renderChannel);
    t->renderChannel = 0;
}

AudioTrack* TrackAt(int track) {
    if (track < 0 || static_cast<size_t>(track) >= audioTracks.size()) return nullptr;
    return audioTracks[static_cast<size_t>(track)];
}

uint32_t TicksToOutputBytes(uint32_t ticks) {
    if (g.ticksPerBar == 0) return 0;
    double secondsPerTick = g.secondsPerBar / g.ticksPerBar;
    // Rounds to whole frames before scaling, so the result falls on a frame boundary. With 2
    // seconds and 96 ticks to a bar, 48 ticks are 44100 frames, or 176400 bytes with 16-bit
    // samples.
    return LowBits(static_cast<double>(ticks) * secondsPerTick * 44100.0 + 0.5) * OutputFrameBytes();
}

uint32_t BarsToOutputBytes(double bars) {
    return LowBits(bars * g.secondsPerBar * 44100.0 + 0.5) * OutputFrameBytes();
}

AudioTrack* CreateTrack() {
    if (audioTracks.size() >= static_cast<size_t>(kMaxTracks)) return nullptr;
    auto* t = new AudioTrack;
    t->mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE | SampleFormatFlag());
    audioTracks.push_back(t);
    return t;
}

void FreeClipList(AudioClip** head) {
    while (*head) {
        AudioClip* next = (*head)->next;
        delete *head;
        *head = next;
    }
}

void FreeSegmentList(PlaySegment** head) {
    while (*head) {
        PlaySegment* next = (*head)->next;
        delete *head;
        *head = next;
    }
}

void DropSourceCache(int source) {
    if (source <= 0) monoSourceRanges.clear();
    if (source < 0 || source == 1) stereoSourceRanges.clear();
}

// Joins segments that touch in song time and nearly continue each other in the stream, then drops
// those that are too short. The list must be ordered by dwOn, as only neighbours are compared.
// Merged and dropped segments are freed, so pointers to them must not be kept.
void CoalesceSegments(PlaySegment** head) {
    PlaySegment** link = head;  // the next field of the segment before n
    while (PlaySegment* n = *link) {
        while (PlaySegment* m = n->next) {
            if (m->dwOn != n->dwOff) break;
            // Where a mono track stream would be after n (it advances half as fast).
            int64_t expected = static_cast<int64_t>(n->sourcePos) + (n->dwOff - n->dwOn) / 2;
            int64_t gap = static_cast<int64_t>(m->sourcePos) - expected;
            // If n starts at stream byte 0 and covers 176400 output bytes, 88200 is expected: a
            // neighbour at 88700 is joined, one at 90000 stays separate.
            if (gap <= -1000 || gap >= 1000) break;
            n->dwOff = m->dwOff;
            n->next = m->next;
            delete m;
        }
        // Tested only after the joining, so a short segment that continues its neighbour survives
        // as part of it.
        if (n->dwOff - n->dwOn < g.minimumLength) {
            *link = n->next;
            delete n;
            continue;
        }
        link = &n->next;
    }
}

void DeleteTrack(int track) {
    AudioTrack* t = TrackAt(track);
    if (!t) return;
    FreeSegmentList(&t->segments);
    FreeClipList(&t->clips);
    RemoveFx(t);
    // The stream keeps the track file open, so it is freed before the file is deleted.
    if (t->stream) {
        BASS_StreamFree(t->stream);
        t->stream = 0;
        DeleteTrackFile(track);
    }
    if (track == 0) {
        if (IsBound(NV_ClearMelody)) NV_ClearMelody();
        return;
    }
    DiscardRenderSlot(t);
    BASS_StreamFree(t->mixer);
    // DiscardRenderSlot returns early when there is no render channel and then leaves this slot
    // alone. Otherwise the pointer is already null and the delete does nothing.
    delete t->renderFx;
    delete t;
    char from[kPathSize];
    char to[kPathSize];
    // Goes upward so that each file moves to a number that has just been vacated: with track 2
    // deleted, 3 becomes 2 before 4 becomes 3. Each stream is closed for the rename and reopened
    // on the new name.
    for (size_t k = static_cast<size_t>(track) + 1; k < audioTracks.size(); ++k) {
        AudioTrack* later = audioTracks[k];
        if (!later->stream) continue;
        BASS_StreamFree(later->stream);
        int kk = static_cast<int>(k);
        TrackFilePath(kk - 1, to);
        TrackFilePath(kk, from);
        std::remove(to);
        if (std::rename(from, to) != 0) LogLine("rename track %d to %d error=%d\n", kk, kk - 1, errno);
        later->stream = BASS_StreamCreateFile(FALSE, to, 0, 0, TrackStreamFlags());
        for (PlaySegment* s = later->segments; s; s = s->next) s->track = static_cast<uint32_t>(kk - 1);
    }
    // Erased last, because the loop above finds the later tracks by their old numbers.
    audioTracks.erase(audioTracks.begin() + track);
}

void FreeAllTrackRecords() {
    for (AudioTrack* t : audioTracks) FreeRecord(t);
    audioTracks.clear();
}

uint32_t AudioNewTrack() { return CreateTrack() ? 0 : 1; }

uint32_t AudioDeleteTrack(int32_t track) {
    if (!TrackAt(track)) return 1;
    DeleteTrack(track);
    return 0;
}

// The length is in bytes of the track's own stream, so a mono track counts half as many per second
// as the stereo output. 0 means no clips, and 0xFFFFFFFF an unknown track or a failed build.
uint32_t AudioGetLength(int32_t track) {
    AudioTrack* t = TrackAt(track);
    if (!t) return 0xFFFFFFFFu;
    if (!t->clips) return 0;
    if (!t->stream) BuildTrackStream(track);
    if (!t->stream) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(BASS_ChannelGetLength(t->stream, BASS_POS_BYTE));
}

uint32_t GetAudioVolume(int32_t track, double bars) {
    AudioTrack* t = TrackAt(track);
    if (!t || !t->clips) return 0;
    if (!t->stream) BuildTrackStream(track);
    if (!t->stream) return 0;
    if (!ArmTrackSegments(track, BarsToOutputBytes(bars), 0)) return 0;
    // Measuring the level of a decoding stream consumes audio from it, so the stream moves on. The
    // result packs the left level in the low 16 bits and the right in the high 16 bits.
    DWORD level = BASS_ChannelGetLevel(t->stream);
    if (level == 0xFFFFFFFFu) {
        BASS_ErrorGetCode();
        return 0;
    }
    return level;
}
