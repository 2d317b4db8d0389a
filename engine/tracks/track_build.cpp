// Rendering a track's clips into its track file.  Audio that a clip shares
// with another clip of the same source (one source range inside the other) is
// copied once; the inner clip's segment points into the outer one's copy.
#include "tracks/track_model.h"

#include "core/module_state.h"
#include "core/runtime_api.h"
#include "core/workspace.h"
#include "playback/device_link.h"
#include "tracks/wave_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr uint32_t kReadChunk = 88200;  // half a second of mono audio
// Doubling a mono chunk into stereo makes it twice as long.
constexpr uint32_t kConversionBytes = 2 * kReadChunk;

// Both source files hold 16-bit samples at 44,100 Hz: 4 bytes a frame in stereo, 2 in mono.
double SourceBytesPerSecond(int source) { return source == 1 ? 176400.0 : 88200.0; }

double SecondsPerTick() { return g.ticksPerBar ? g.secondsPerBar / g.ticksPerBar : 0.0; }

// endTick for a clip whose source data was cut to `bytes`.
uint32_t EndTickFor(const AudioClip* c, uint32_t bytes) {
    double spt = SecondsPerTick();
    if (spt <= 0) return c->endTick;
    // The added half rounds to the nearest tick. With 2 seconds and 96 ticks to a bar, 88200 mono
    // bytes last one second, so the clip ends 48 ticks after its start.
    double ticks = (bytes / SourceBytesPerSecond(c->source)) / spt + 0.5;
    return c->startTick + static_cast<uint32_t>(ticks);
}

// Keeps the list ordered by dwOn, with equal starts in order of insertion. CoalesceSegments
// compares neighbours only and relies on this order.
void InsertSegment(PlaySegment** head, PlaySegment* s) {
    PlaySegment** link = head;
    while (*link && (*link)->dwOn <= s->dwOn) link = &(*link)->next;
    s->next = *link;
    *link = s;
}

// Call this after CopyClip, which may move the clip's endTick; dwOff is computed from it here.
PlaySegment* NewSegment(int track, const AudioClip* c, uint32_t sourcePos) {
    auto* s = new PlaySegment;
    s->track = static_cast<uint32_t>(track);
    s->dwOn = TicksToOutputBytes(c->startTick);
    s->dwOff = TicksToOutputBytes(c->endTick);
    s->sourcePos = sourcePos;
    return s;
}

// Equal ranges contain each other. SplitClips then keeps the clip it met first as the copied one.
bool Contains(const AudioClip* outer, const AudioClip* inner) {
    return outer->sourceStart <= inner->sourceStart && inner->sourceEnd <= outer->sourceEnd;
}

// Needs at least one clip. No copied clip lies inside another of the same source: for ranges
// 1000..5000, 2000..3000 and 0..8000 the first is copied, the second becomes shared, and the third
// then replaces the first. Ranges that overlap only in part are both copied.
void SplitClips(AudioClip* clips, std::vector<AudioClip*>& copied, std::vector<AudioClip*>& shared) {
    copied.push_back(clips);
    for (AudioClip* c = clips->next; c; c = c->next) {
        bool isShared = false;
        for (size_t i = 0; i < copied.size();) {
            AudioClip* e = copied[i];
            if (e->source == c->source) {
                if (Contains(e, c)) {
                    shared.push_back(c);
                    isShared = true;
                    break;
                }
                // The search goes on, because c may hold further copied clips. None of those left
                // can contain c, since it would then have contained e as well.
                if (Contains(c, e)) {
                    shared.push_back(e);
                    copied.erase(copied.begin() + static_cast<long>(i));
                    continue;
                }
            }
            ++i;
        }
        if (!isShared) copied.push_back(c);
    }
}

// Opens each source file when a clip first needs it and closes them on every way out of
// BuildTrackStream.
struct SourceFiles {
    std::FILE* files[2] = {nullptr, nullptr};
    std::FILE* Open(int source) {
        int i = source == 1 ? 1 : 0;
        if (!files[i]) files[i] = std::fopen(i ? g.stereoSourceFile : g.monoSourceFile, "rb");
        return files[i];
    }
    ~SourceFiles() {
        for (std::FILE* f : files)
            if (f) std::fclose(f);
    }
};

// Copies one clip's source range into the track file; returns the bytes
// written.  A source shorter than the clip shortens the clip.
uint32_t CopyClip(AudioClip* c, std::FILE* source, std::FILE* out, bool doubleSamples, uint8_t* chunk,
                  uint8_t* doubled) {
    uint32_t written = 0;
    uint32_t remaining = c->sourceEnd > c->sourceStart ? c->sourceEnd - c->sourceStart : 0;
    if (std::fseek(source, static_cast<long>(kWaveHeaderBytes + c->sourceStart), SEEK_SET) != 0) remaining = 0;
    while (remaining > 0) {
        size_t got = std::fread(chunk, 1, std::min(remaining, kReadChunk), source);
        if (got == 0) break;
        if (doubleSamples) {
            size_t samples = got / 2;
            // Each 16-bit sample is written to the left and the right channel, so bytes 01 02
            // become 01 02 01 02.
            for (size_t i = 0; i < samples; ++i) {
                doubled[4 * i] = doubled[4 * i + 2] = chunk[2 * i];
                doubled[4 * i + 1] = doubled[4 * i + 3] = chunk[2 * i + 1];
            }
            written += static_cast<uint32_t>(std::fwrite(doubled, 1, samples * 4, out));
        } else {
            written += static_cast<uint32_t>(std::fwrite(chunk, 1, got, out));
        }
        remaining -= static_cast<uint32_t>(got);
    }
    // The source ended early. If 100000 bytes were wanted and 60000 came, sourceEnd moves back by
    // 40000 and endTick follows, so the segment made next covers only audio that exists.
    if (remaining > 0) {
        c->sourceEnd -= remaining;
        c->endTick = EndTickFor(c, c->sourceEnd - c->sourceStart);
    }
    return written;
}

}  // namespace

// Lays the copied clips one after another in the track file, with w as the write position, and
// gives each clip a segment that says where its audio landed. Clips can be shortened on the way,
// so a build may change the clip list itself.
int BuildTrackStream(int track) {
    AudioTrack* t = TrackAt(track);
    if (!t) return -1;
    char path[kPathSize];
    // A valid track above 0 implies that track 0 exists, so its record needs no check. Its stream
    // is freed before the file is removed, because the stream holds that file open.
    if (track > 0 && audioTracks[0]->stream) {
        // Track 0 is rebuilt the next time it is needed.
        AudioTrack* vocal = audioTracks[0];
        BASS_StreamFree(vocal->stream);
        vocal->stream = 0;
        FreeSegmentList(&vocal->segments);
        TrackFilePath(0, path);
        std::remove(path);
    }
    FreeSegmentList(&t->segments);
    if (!t->clips) return 0;

    std::vector<AudioClip*> copied;
    std::vector<AudioClip*> shared;
    SplitClips(t->clips, copied, shared);
    bool stereo = false;
    // One stereo clip makes the whole track file stereo; mono clips are then doubled while they
    // are copied.
    for (AudioClip* c = t->clips; c; c = c->next) stereo = stereo || c->source == 1;

    TrackFilePath(track, path);
    std::FILE* out = std::fopen(path, "w+b");
    if (!out) return -1;
    WriteWaveHeader(out, stereo ? 2 : 1, 0, 0);
    std::vector<uint8_t> chunk(kReadChunk);
    std::vector<uint8_t> doubled(stereo ? kConversionBytes : 0);
    // The track file holds 16-bit samples, but a float stream counts its positions in 4-byte
    // samples, so file byte 100 is stream byte 200.
    const uint32_t floatScale = (SampleFormatFlag() & BASS_SAMPLE_FLOAT) ? 2 : 1;
    // A shared clip gets one segment, from the first copied clip that holds it.
    std::vector<bool> served(shared.size(), false);

    SourceFiles sources;
    uint32_t w = 0;
    for (AudioClip* c : copied) {
        std::FILE* source = sources.Open(c->source);
        if (!source) {
            std::fclose(out);
            CoalesceSegments(&t->segments);
            return -1;
        }
        bool doubleSamples = stereo && c->source != 1;
        uint32_t bytes = CopyClip(c, source, out, doubleSamples, chunk.data(), doubled.data());
        InsertSegment(&t->segments, NewSegment(track, c, w * floatScale));
        for (size_t i = 0; i < shared.size(); ++i) {
            AudioClip* s = shared[i];
            if (served[i] || s->source != c->source) continue;
            if (s->sourceStart < c->sourceStart || s->sourceStart >= c->sourceEnd) continue;
            if (s->sourceEnd > c->sourceEnd) {
                s->sourceEnd = c->sourceEnd;
                s->endTick = EndTickFor(s, c->sourceEnd - s->sourceStart);
            }
            // The shared clip starts as far into the copy as into the source, twice that if the
            // copy was doubled. With w at 20000, an offset of 4000, doubling and float samples,
            // sourcePos is (20000 + 8000) * 2 = 56000.
            uint32_t offset = s->sourceStart - c->sourceStart;
            if (doubleSamples) offset *= 2;
            InsertSegment(&t->segments, NewSegment(track, s, (w + offset) * floatScale));
            served[i] = true;
        }
        w += bytes;
    }
    // The header was written with zero sizes as the length was not yet known. It is completed and
    // the file closed before the stream opens it.
    PatchWaveSizes(out, w);
    std::fclose(out);

    t->stream = BASS_StreamCreateFile(FALSE, path, 0, 0, SampleFormatFlag() | g.fileStreamFlag | BASS_STREAM_DECODE);
    if (t->mixer) {
        if (t->pan != 0) BASS_ChannelSetAttribute(t->mixer, BASS_ATTRIB_PAN, t->pan);
        // The exponent is a power-of-ten gain on top of the volume: 0 leaves the volume as it is,
        // and 1 multiplies it by ten.
        BASS_ChannelSetAttribute(t->mixer, BASS_ATTRIB_VOL, t->volume * std::pow(10.0f, t->levelExponent));
    }
    CoalesceSegments(&t->segments);
    return 0;
}
